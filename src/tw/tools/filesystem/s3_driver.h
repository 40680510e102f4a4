// S3Driver: a blob store in an S3-compatible bucket. Reads are fetched in
// windows of a few MiB by range, so a reader holds one window at a time;
// writes below 6 MiB are one PUT, larger ones a multipart upload of 6 MiB
// parts, aborted when anything fails.
#pragma once

#include <memory>

#include "tw/tools/filesystem/driver.h"
#include "tw/tools/filesystem/s3_client.h"

namespace tw::filesystem {

// Content of this size or more is sent as a multipart upload, in parts of
// this size.
inline constexpr int64_t kS3PartSize = 6291456;

Result<std::unique_ptr<Driver>> NewS3Driver(s3::Config cfg);

}  // namespace tw::filesystem
