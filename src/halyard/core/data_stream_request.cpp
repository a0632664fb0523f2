/*
 * Runs a streaming request whose body is handed to registered handlers chunk by chunk, and
 * optionally to an input-stream bridge, instead of being kept whole. receiveData fans each chunk
 * out to every registered delivery function on the underlying queue. It counts deliveries and
 * bytes in flight, so the task's receiving is held when too much waits on handlers and released in
 * finishStreamExecution once that drains. Each registration also enqueues a completion as a
 * serializer; a completion that comes due while deliveries still run is parked, then handed on
 * when the count returns to zero. The counters, handlers and bridge all live in the lock-guarded
 * StreamMutableState.
 */
#include "halyard/core/data_stream_request.h"

#include "halyard/core/request_steps.h"

namespace halyard {

// Holds the request weakly; cancelling after the request is gone does nothing.
void DataStreamRequest::CancellationToken::cancel() const {
  if (auto strong = request.lock()) strong->cancel();
}

DataStreamRequest::DataStreamRequest(RequestContext context, URLRequestConvertiblePtr convertible,
                                     bool automaticallyCancelOnStreamError)
    : Request(std::move(context)),
      convertible_(std::move(convertible)),
      automaticallyCancelOnStreamError_(automaticallyCancelOnStreamError) {}

// ---- Registration ------------------------------------------------------------------------------

DataStreamRequest& DataStreamRequest::streamAsData(platform::DispatchQueuePtr queue,
                                                   Handler<platform::Bytes, Never> handler) {
  // Deliveries hold the request weakly, so a stored delivery does not keep the request alive; once
  // the request is gone, its chunks are dropped.
  std::weak_ptr<DataStreamRequest> weak = sharedSelf();
  // Raw chunks skip the serialization queue and the event monitor, and are moved, not copied,
  // into their events.
  auto deliver = [weak, queue, handler](platform::Bytes chunk) {
    auto self = weak.lock();
    if (!self) return;
    queue->async([self, handler, chunk = std::move(chunk)]() mutable {
      // The size is read before the chunk is moved into the event; it is the amount
      // finishStreamExecution subtracts, matching the bytes receiveData added for this delivery.
      const auto bytes = std::int64_t(chunk.size());
      self->runOrCancelOnError([&] {
        handler(Stream<platform::Bytes, Never>{
            Event<platform::Bytes, Never>::stream(std::move(chunk)), self->token()});
      });
      // runOrCancelOnError catches whatever the handler throws, so a throwing handler still lowers
      // the in-flight counts.
      self->finishStreamExecution(bytes);
    });
  };
  return registerStream(std::move(deliver), queue, completionFor(std::move(handler)));
}

DataStreamRequest& DataStreamRequest::streamAsString(platform::DispatchQueuePtr queue,
                                                     Handler<std::string, Never> handler) {
  std::weak_ptr<DataStreamRequest> weak = sharedSelf();
  auto deliver = [weak, queue, handler](platform::Bytes chunk) {
    auto self = weak.lock();
    if (!self) return;
    // Decoding happens on the serialization queue, the monitor report on the underlying queue, and
    // the handler call on the caller's queue; each hop is posted from the one before.
    self->serializationQueue()->async([self, queue, handler, chunk = std::move(chunk)] {
      const auto bytes = std::int64_t(chunk.size());
      std::string text = StringStreamSerializer().serializeChunk(chunk);
      self->underlyingQueue()->async([self, queue, handler, bytes, text = std::move(text)] {
        self->reportParsedValue(AnyValue::of(text));
        queue->async([self, handler, bytes, text]() mutable {
          self->runOrCancelOnError([&] {
            handler(Stream<std::string, Never>{Event<std::string, Never>::stream(std::move(text)),
                                               self->token()});
          });
          self->finishStreamExecution(bytes);
        });
      });
    });
  };
  return registerStream(std::move(deliver), queue, completionFor(std::move(handler)));
}

DataStreamRequest& DataStreamRequest::registerStream(std::function<void(platform::Bytes)> deliver,
                                                     platform::DispatchQueuePtr queue,
                                                     std::function<void(Completion)> completeOne) {
  // Delivery functions are kept in registration order, which is the order in which receiveData
  // calls them for each chunk.
  streamMutableState_.mutateValue(
      [&](StreamMutableState& s) { s.streams.push_back(std::move(deliver)); });
  // Each registration adds its own completion, so two registered handlers yield two completions.
  enqueueStreamCompletion(std::move(queue), std::move(completeOne));
  return *this;
}

DataStreamRequest& DataStreamRequest::setResponseDispositionHandler(
    platform::DispatchQueuePtr queue, ResponseDispositionHandler handler) {
  streamMutableState_.mutateValue([&](StreamMutableState& s) {
    // Replaces any handler set before.
    s.httpResponseHandler = HTTPResponseHandler{std::move(queue), std::move(handler)};
  });
  return *this;
}

DataStreamRequest& DataStreamRequest::setResponseHandler(
    platform::DispatchQueuePtr queue,
    std::function<void(const platform::HTTPURLResponsePtr&)> handler) {
  return setResponseDispositionHandler(std::move(queue),
                                       request_steps::allowingAfter(std::move(handler)));
}

DataStreamRequest& DataStreamRequest::appendValidator(Validation validation) {
  // The request owns its validators, so the step may refer to it without owning it.
  auto step = [this, validation = std::move(validation)] {
    // A request that has already failed is not validated again, and one with no HTTP response is
    // passed over; in both cases the monitor is not told.
    if (error()) return;
    const auto response = httpResponse();
    if (!response) return;
    const auto urlRequest = lastRequest();
    // Unlike the data request's validators, these see no body, only the last request and the
    // response.
    const ValidationResult result = validation(urlRequest, response);
    if (!result) {
      setError(toHalyardErrorOrElse(result.error(), [](const ErrorPtr& e) {
        return HalyardError::responseValidationFailed(
            HalyardError::ResponseValidationFailureReason::CustomValidationFailed{e});
      }));
    }
    // The monitor hears the result whether the validation passed or failed.
    if (const auto& monitor = eventMonitor()) {
      monitor->requestDidValidateRequestResponseWithResult(sharedSelf(), urlRequest, response,
                                                           result);
    }
  };
  validators().mutateValue(
      [&](std::vector<std::function<void()>>& list) { list.push_back(std::move(step)); });
  return *this;
}

platform::InputStreamPtr DataStreamRequest::makeInputStream(std::int64_t bufferSize) {
  auto pair = platform::makeBoundStreamPair(bufferSize);
  std::shared_ptr<InputStreamBridge> replaced;
  streamMutableState_.mutateValue([&](StreamMutableState& s) {
    // The old bridge is taken out under the lock and abandoned outside it, on the underlying
    // queue.
    replaced = std::move(s.bridge);
    s.bridge = nullptr;
    s.outputStream = nullptr;
    // A failed pair leaves no bridge and no output stream, and the call returns null, though the
    // request is still resumed.
    if (!pair) return;
    pair->outputStream->open();
    s.outputStream = pair->outputStream;
    // receiveData posts each chunk to this bridge on the underlying queue; the caller reads from
    // the input end.
    s.bridge = InputStreamBridge::make(pair->outputStream, bufferSize, underlyingQueue());
  });
  // The earlier reader gets what was already under way, then the end of its stream.
  if (replaced) underlyingQueue()->async([replaced] { replaced->abandon(); });
  // A bridge made after the request finished would otherwise never meet its end.
  if (isFinished() && pair) {
    auto made = streamMutableState_.valueAtKeyPath(&StreamMutableState::bridge);
    if (made) underlyingQueue()->async([made] { made->finish(); });
  }
  // Making a stream resumes the request, so reading can begin without a separate resume call.
  resume();
  return pair ? pair->inputStream : nullptr;
}

// ---- Delegate callbacks ------------------------------------------------------------------------

void DataStreamRequest::receiveData(platform::Bytes chunk) {
  auto self = sharedSelf();
  // Read before the stream lock: the two locks are never held together.
  const auto task = std::dynamic_pointer_cast<platform::URLSessionDataTask>(lastTask());
  streamMutableState_.mutateValue([&](StreamMutableState& s) {
    if (s.bridge) {
      underlyingQueue()->async(
          [self, bridge = s.bridge, copy = s.streams.empty() ? std::move(chunk) : chunk] {
            bridge->write(
                copy, std::dynamic_pointer_cast<platform::URLSessionDataTask>(self->lastTask()));
          });
    }
    if (s.streams.empty()) return;
    // The counts are per delivery, not per chunk. Example: three handlers and a 1000-byte chunk
    // add 3 deliveries and 3000 bytes, and each of the three later finishStreamExecution calls
    // removes 1 and 1000.
    s.numberOfExecutingStreams += std::int64_t(s.streams.size());
    s.executingBytes += std::int64_t(s.streams.size() * chunk.size());
    // Holding and releasing only post to the I/O thread, so they are safe under the lock, and
    // doing them there keeps a hold and its release in order.
    if ((s.numberOfExecutingStreams > kHoldAboveDeliveries || s.executingBytes > kHoldAboveBytes) &&
        !s.heldForHandlers && task) {
      // The held task is remembered, so only one hold is in place and finishStreamExecution
      // releases that same task.
      s.heldForHandlers = task;
      task->holdReceiving();
    }
    // A handler registered after this chunk never sees it.
    underlyingQueue()->async([streams = s.streams, chunk = std::move(chunk)]() mutable {
      // The last handler takes the chunk; the others get copies.
      for (std::size_t index = 0; index < streams.size(); ++index)
        streams[index](index + 1 == streams.size() ? std::move(chunk) : chunk);
    });
  });
}

void DataStreamRequest::answerHTTPResponse(
    const platform::HTTPURLResponsePtr& response,
    std::function<void(platform::URLSessionDelegate::ResponseDisposition)> completionHandler) {
  request_steps::answerHTTPResponse(
      sharedSelf(), streamMutableState_.valueAtKeyPath(&StreamMutableState::httpResponseHandler),
      response, std::move(completionHandler));
}

// ---- Internal steps ----------------------------------------------------------------------------

void DataStreamRequest::runOrCancelOnError(const std::function<void()>& step) {
  try {
    step();
  } catch (...) {
    // The error goes in first, so the request ends with it rather than with a plain cancel.
    setError(toHalyardErrorOrElse(currentError(), [](const ErrorPtr& e) {
      return HalyardError::responseSerializationFailed(
          HalyardError::ResponseSerializationFailureReason::CustomSerializationFailed{e});
    }));
    cancel();
  }
}

void DataStreamRequest::enqueueStreamCompletion(platform::DispatchQueuePtr queue,
                                                std::function<void(Completion)> completeOne) {
  auto self = sharedSelf();
  request_steps::appendSerializer(*this, [self, queue, completeOne] {
    self->underlyingQueue()->async([self, queue, completeOne] {
      self->recordSerializerCompletion([self, queue, completeOne] {
        const bool now = self->streamMutableState_.mutateValue([&](StreamMutableState& s) {
          // The completion is delivered at once only when no chunk deliveries are running and no
          // earlier completions are being handed on; otherwise it joins the queue behind them,
          // which keeps the completions in order.
          if (s.numberOfExecutingStreams == 0 && !s.completionsInFlight) return true;
          s.enqueuedCompletionEvents.push_back(
              [self, queue, completeOne] { self->deliverStreamCompletion(queue, completeOne); });
          return false;
        });
        if (now) self->deliverStreamCompletion(queue, completeOne);
      });
    });
  });
}

void DataStreamRequest::deliverStreamCompletion(const platform::DispatchQueuePtr& queue,
                                                std::function<void(Completion)> completeOne) {
  auto self = sharedSelf();
  queue->async([self, completeOne = std::move(completeOne)] {
    // The response is read when the completion runs, from the last task; it stays null when there
    // is no task.
    platform::HTTPURLResponsePtr response;
    if (auto task = self->lastTask()) {
      response = platform::asHTTPURLResponse(task->response());
    }
    completeOne(Completion{self->lastRequest(), response, self->lastMetrics(), self->error()});
  });
}

void DataStreamRequest::finishStreamExecution(std::int64_t bytes) {
  std::vector<std::function<void()>> due;
  streamMutableState_.mutateValue([&](StreamMutableState& s) {
    s.numberOfExecutingStreams -= 1;
    s.executingBytes -= bytes;
    // Receiving resumes only when both the deliveries and the bytes are at or below their release
    // thresholds; one count alone is not enough.
    if (s.heldForHandlers && s.numberOfExecutingStreams <= kReleaseAtDeliveries &&
        s.executingBytes <= kReleaseAtBytes) {
      s.heldForHandlers->releaseReceiving();
      s.heldForHandlers.reset();
    }
    // Parked completions are taken only when the last delivery ends and no earlier batch is being
    // handed on. The in-flight flag then stops enqueueStreamCompletion from delivering ahead of
    // them.
    if (s.numberOfExecutingStreams == 0 && !s.completionsInFlight &&
        !s.enqueuedCompletionEvents.empty()) {
      due.swap(s.enqueuedCompletionEvents);
      s.completionsInFlight = true;
    }
  });
  if (due.empty()) return;
  underlyingQueue()->async([self = sharedSelf(), due = std::move(due)]() mutable {
    self->handOnDueCompletions(std::move(due));
  });
}

void DataStreamRequest::handOnDueCompletions(std::vector<std::function<void()>> due) {
  for (;;) {
    for (const auto& event : due)
      event();
    due.clear();
    // A completion that came while these were on their way waited behind them; one that waits
    // for streams started since is handed on when they end.
    streamMutableState_.mutateValue([&](StreamMutableState& s) {
      if (s.numberOfExecutingStreams == 0) due.swap(s.enqueuedCompletionEvents);
      if (due.empty()) s.completionsInFlight = false;
    });
    if (due.empty()) return;
  }
}

void DataStreamRequest::reportParsedValue(const std::expected<AnyValue, HalyardError>& result) {
  // Reported only when a monitor is set; the string path uses it for each decoded chunk.
  if (const auto& monitor = eventMonitor())
    monitor->requestDidParseStreamValue(sharedSelf(), result);
}

// ---- Overrides ---------------------------------------------------------------------------------

void DataStreamRequest::complete(const std::optional<HalyardError>& error) {
  const auto bridge = streamMutableState_.valueAtKeyPath(&StreamMutableState::bridge);
  // The reader gets what still waits, then the end of the stream.
  if (bridge) underlyingQueue()->async([bridge] { bridge->finish(); });
  Request::complete(error);
}

URLSessionTaskPtr DataStreamRequest::makeTask(const platform::URLRequest& request,
                                              const URLSessionPtr& session) {
  auto task = session->dataTask(request);
  // The reader takes the body as it comes: it is never kept whole, so the bound of bodies kept
  // in memory is not the stream's.
  task->setStreamsBody(true);
  return task;
}

}  // namespace halyard
