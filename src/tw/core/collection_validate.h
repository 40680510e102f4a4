// The checks a collection must pass before it is written: its id, name and
// type, its fields, rules, indexes and type options. Failures come back as
// one nested validation error (validation::Errors), field errors keyed by
// the field's position.
#pragma once

#include "tw/core/collection.h"
#include "tw/tools/context/context.h"

namespace tw::core {

// Validates `collection` against its stored state `original` (nullptr for
// a new collection: an empty collection of the same type stands in). A new
// collection whose id is still the auto-generated one first moves off ids
// that are taken; a view's fields are first replaced by the fields its
// query yields.
Result<> ValidateCollection(const Context& ctx, App& app, Collection& collection, const Collection* original);

}  // namespace tw::core
