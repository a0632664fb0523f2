/*
 * Carries an upload's body through each attempt of a data request. The body arrives through
 * recordUploadable or setUploadable and is cleared by resetState between attempts. makeTask reads
 * it to choose a data, file or streamed upload task, and provideInputStream reads it for stream
 * bodies. File bodies marked for removal are collected once each across attempts and deleted in
 * runFinishHandlersAndCleanUp before the data request finishes.
 */
#include "halyard/core/upload_request.h"

#include <algorithm>

#include "platform/foundation/log.h"

namespace halyard {

// The upload is also passed to DataRequest as its URL request convertible. A null file manager is
// replaced by the default one.
UploadRequest::UploadRequest(RequestContext context, UploadConvertiblePtr upload,
                             platform::FileManagerPtr fileManager)
    : DataRequest(std::move(context), upload),
      upload_(std::move(upload)),
      fileManager_(fileManager ? std::move(fileManager) : platform::FileManager::defaultManager()) {
}

void UploadRequest::setUploadable(std::shared_ptr<const Uploadable> uploadable) {
  uploadable_ = std::move(uploadable);
}

void UploadRequest::recordUploadable(const Uploadable& uploadable) {
  underlyingQueue()->dispatchPrecondition();
  uploadable_ = std::make_shared<const Uploadable>(uploadable);
  // Each removable file is listed only once, so a retry with the same file URL does not add it
  // twice. Files with shouldRemove false are never listed.
  if (const auto* file = std::get_if<Uploadable::File>(&uploadable.storage);
      file && file->shouldRemove &&
      std::find(temporaryFiles_.begin(), temporaryFiles_.end(), file->url) ==
          temporaryFiles_.end()) {
    temporaryFiles_.push_back(file->url);
  }
  if (const auto& monitor = eventMonitor()) {
    monitor->requestDidCreateUploadable(sharedUpload(), uploadable_);
  }
}

void UploadRequest::recordUploadableFailure(const HalyardError& error) {
  underlyingQueue()->dispatchPrecondition();
  setError(error);
  if (const auto& monitor = eventMonitor()) {
    monitor->requestDidFailToCreateUploadableWithError(sharedUpload(), error);
  }
  // The failure then goes through retry-or-complete like any other request error.
  retryOrComplete(error);
}

platform::InputStreamPtr UploadRequest::provideInputStream() {
  if (!uploadable_) {
    platform::fatal("Attempting to access the input stream but the uploadable doesn't exist.");
  }
  const auto* stream = std::get_if<Uploadable::Stream>(&uploadable_->storage);
  if (!stream) {
    platform::fatal(
        "Attempted to access the stream of an UploadRequest that wasn't created with one.");
  }
  if (const auto& monitor = eventMonitor()) {
    monitor->requestDidProvideInputStream(sharedUpload(), stream->stream);
  }
  return stream->stream;
}

void UploadRequest::resetState() {
  // With the body cleared, makeTask aborts unless a new body is recorded before the next attempt.
  uploadable_.reset();
  DataRequest::resetState();
}

URLSessionTaskPtr UploadRequest::makeTask(const platform::URLRequest& request,
                                          const URLSessionPtr& session) {
  if (!uploadable_) {
    platform::fatal(
        "Attempting to create a URLSessionUploadTask when Uploadable value doesn't exist.");
  }
  return std::visit(
      [&](const auto& body) -> URLSessionTaskPtr {
        using Body = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<Body, Uploadable::Data>) {
          return session->uploadTask(request, body.data);
        } else if constexpr (std::is_same_v<Body, Uploadable::File>) {
          return session->uploadTask(request, body.url);
        } else {
          return session->uploadTaskWithStreamedRequest(request);
        }
      },
      uploadable_->storage);
}

void UploadRequest::runFinishHandlersAndCleanUp() {
  for (const auto& file : temporaryFiles_) {
    // A body file that is already gone, or cannot be removed, changes nothing of the outcome.
    try {
      fileManager_->removeItemAtPath(file.path());
    } catch (...) {
    }
  }
  temporaryFiles_.clear();
  // Temporary files are removed before the data request's own finish handlers and cleanup run.
  DataRequest::runFinishHandlersAndCleanUp();
}

}  // namespace halyard
