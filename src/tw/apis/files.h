// The files API: short-lived file tokens for protected files, and the
// download of a record's file or of one of its thumbnails (made on first
// request, once per thumbnail however many ask at the same time).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tw/apis/request_event.h"
#include "tw/core/field_file.h"
#include "tw/tools/hook/tagged_hook.h"

namespace tw::apis {

// Tags: the collection's name and id.
struct FileDownloadRequestEvent : hook::Event, hook::Tagged {
  RequestEvent* request = nullptr;
  core::CollectionPtr collection;
  core::RecordPtr record;
  std::shared_ptr<const core::FileField> fileField;
  std::string servedPath;
  std::string servedName;
  std::optional<Error> thumbError;
  std::vector<std::string> Tags() const override;
};

// Tags: the auth record's collection name and id.
struct FileTokenRequestEvent : hook::Event, hook::Tagged {
  RequestEvent* request = nullptr;
  core::RecordPtr record;
  std::string token;
  std::vector<std::string> Tags() const override;
};

hook::TaggedHook<FileDownloadRequestEvent> OnFileDownloadRequest(core::App& app, std::vector<std::string> tags = {});
hook::TaggedHook<FileTokenRequestEvent> OnFileTokenRequest(core::App& app, std::vector<std::string> tags = {});

void BindFilesApi(core::App& app, RouterGroup& api);

}  // namespace tw::apis
