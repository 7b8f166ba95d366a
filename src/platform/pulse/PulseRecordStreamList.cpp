/*
 * Reports the streams that record on a sound server, and whether each records a sink's monitor.
 * recordStreams() turns a private main loop by hand: it connects, requests the sources and the
 * source outputs together, and waits until both lists have ended. The callbacks run inside those
 * turns and collect into one Query on the stack; the lists are joined last. A failure at any point
 * gives an empty vector, the same answer as when nobody records.
 */
#include "platform/pulse/PulseRecordStreamList.h"

#include <pulse/pulseaudio.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <utility>

#include "core/Constants.h"

namespace kt {

namespace {

struct MainloopFree {
  void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct ContextUnref {
  void operator()(pa_context* c) const {
    pa_context_disconnect(c);
    pa_context_unref(c);
  }
};
struct OperationUnref {
  void operator()(pa_operation* o) const { pa_operation_unref(o); }
};
using OperationPtr = std::unique_ptr<pa_operation, OperationUnref>;

std::string property(pa_proplist* props, const char* key) {
  const char* value = props ? pa_proplist_gets(props, key) : nullptr;
  return value ? value : "";
}

struct Query {
  std::set<uint32_t> monitors;  // indexes of the sources that are a sink's monitor
  struct Output {
    RecordStreamInfo info;
    uint32_t source = PA_INVALID_INDEX;
  };
  std::vector<Output> outputs;
  int listsDone = 0;
  bool failed = false;

  // `eol` is 0 for an entry, positive at the list's end and negative on failure; `info` is used
  // only for an entry. A failed list counts as done too, so the wait ends at once instead of at
  // the deadline.
  static void onSource(pa_context*, const pa_source_info* info, int eol, void* self) {
    auto& q = *static_cast<Query*>(self);
    if (eol < 0) q.failed = true;
    if (eol) {
      ++q.listsDone;
      return;
    }
    if (info->monitor_of_sink != PA_INVALID_INDEX) q.monitors.insert(info->index);
  }

  static void onSourceOutput(pa_context*, const pa_source_output_info* info, int eol, void* self) {
    auto& q = *static_cast<Query*>(self);
    if (eol < 0) q.failed = true;
    if (eol) {
      ++q.listsDone;
      return;
    }
    Output out;
    out.source = info->source;
    out.info.binary = property(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
    out.info.applicationName = property(info->proplist, PA_PROP_APPLICATION_NAME);
    out.info.mediaName = property(info->proplist, PA_PROP_MEDIA_NAME);
    if (out.info.mediaName.empty() && info->name) out.info.mediaName = info->name;
    // atoi turns a missing or non-numeric id into 0; "4321" gives 4321.
    out.info.processId =
        static_cast<pid_t>(std::atoi(property(info->proplist, PA_PROP_APPLICATION_PROCESS_ID).c_str()));
    out.info.corked = info->corked != 0;
    q.outputs.push_back(std::move(out));
  }
};

}  // namespace

PulseRecordStreamList::PulseRecordStreamList(std::string server, std::chrono::milliseconds timeout)
    : server_(std::move(server)), timeout_(timeout) {}

std::vector<RecordStreamInfo> PulseRecordStreamList::recordStreams() {
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  std::unique_ptr<pa_mainloop, MainloopFree> loop(pa_mainloop_new());
  if (!loop) return {};
  // Declared after the loop, so it is destroyed first: the context works through the loop's API.
  std::unique_ptr<pa_context, ContextUnref> context(
      pa_context_new(pa_mainloop_get_api(loop.get()), RECORDER_APP_NAME));
  if (!context) return {};
  if (pa_context_connect(context.get(), server_.empty() ? nullptr : server_.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                         nullptr) < 0) {
    return {};
  }
  // One turn of the loop, waiting no later than the deadline; false once the deadline has passed.
  auto turn = [&]() {
    auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    // A negative timeout would make the prepare call below block without limit, so the turn ends
    // here first. 250 ms left becomes 250000 microseconds.
    if (left.count() <= 0) return false;
    if (pa_mainloop_prepare(loop.get(), static_cast<int>(left.count())) < 0) return false;
    if (pa_mainloop_poll(loop.get()) < 0) return false;
    return pa_mainloop_dispatch(loop.get()) >= 0;
  };

  for (;;) {
    pa_context_state_t state = pa_context_get_state(context.get());
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state) || !turn()) return {};
  }

  Query query;
  OperationPtr sources(pa_context_get_source_info_list(context.get(), &Query::onSource, &query));
  OperationPtr outputs(pa_context_get_source_output_info_list(context.get(), &Query::onSourceOutput, &query));
  if (!sources || !outputs) return {};
  while (query.listsDone < 2) {
    // A lost connection would leave the lists without an end, hence the state check after each
    // turn.
    if (!turn() || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context.get()))) return {};
  }
  if (query.failed) return {};

  std::vector<RecordStreamInfo> result;
  result.reserve(query.outputs.size());
  for (auto& out : query.outputs) {
    // If source 3 is a sink's monitor, an output that reads from source 3 is marked.
    out.info.onMonitor = query.monitors.count(out.source) > 0;
    result.push_back(std::move(out.info));
  }
  return result;
}

}  // namespace kt
