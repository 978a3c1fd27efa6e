// Out-of-line destructors, so each interface's vtable lives in one place.
#include "Authority.h"
#include "Endpoint.h"
#include "SystemCalls.h"
#include "ToolRunner.h"

namespace pelio::platform {

SystemCalls::~SystemCalls() = default;
ToolRunner::~ToolRunner() = default;
Connection::~Connection() = default;
ListenerDelegate::~ListenerDelegate() = default;
void ListenerDelegate::connectionRefused(const RefusedConnection&) {}
void ListenerDelegate::connectionCut(const CutConnection&) {}
RequestSession::~RequestSession() = default;
RequestSink::~RequestSink() = default;
Listener::~Listener() = default;
Authority::~Authority() = default;

}  // namespace pelio::platform
