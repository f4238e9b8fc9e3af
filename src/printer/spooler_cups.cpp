// The print spooler on Linux: CUPS queues, reached through libcups over one connection to
// the scheduler per operation (the server from CUPS_SERVER or the client configuration,
// normally the local domain socket).
//
// Payloads go out as raw jobs (application/vnd.cups-raw) titled "Calverin Print Job", so
// no filter touches the printer's own command language. A probe reads the queue's
// printer-state, printer-state-reasons and printer-is-accepting-jobs; the listing is the
// scheduler's destinations (printers and classes).
//
// Every exchange honours the caller's context and, beyond it, a limit of its own: when
// either ends, the connection's socket is shut down so that a blocked read or write in
// libcups returns at once, and libcups' wait callback refuses to wait any longer, which
// also covers a connection libcups re-opened on its own. (Writing into the shut-down
// socket raises no SIGPIPE: libcups sets SIGPIPE to be ignored when it initialises.)
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cups/cups.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>

#include "core/defer.h"
#include "printer/spooler.h"
#include "printer/spooler_status.h"

namespace calverin::printer {
namespace {

using namespace std::chrono_literals;

// The scheduler answers a local client within milliseconds; one that stays silent this
// long is stuck, and a print worker must not wait on it for ever.
constexpr auto kExchangeLimit = 30s;
constexpr auto kConnectLimit = 5s;
// Cancelling a half-sent job is clean-up after a failure, with a short limit of its own.
constexpr auto kCancelLimit = 5s;
// How long libcups waits on the socket before asking whether to go on waiting.
constexpr double kWaitSliceSeconds = 0.2;
// Payloads are sent in pieces so that an ended context stops the transfer between them.
constexpr size_t kChunkBytes = 64 * 1024;

// Never prompt on a terminal for a password: the service has none, and an operation that
// needs one fails instead.
const char* NoPassword(const char*, http_t*, const char*, const char*, void*) { return nullptr; }

bool IPPFailed(ipp_status_t status) { return status > IPP_STATUS_OK_EVENTS_COMPLETE; }

std::string LastCupsErrorText() {
  const char* text = cupsLastErrorString();
  if (text != nullptr && *text != '\0') return text;
  return ippErrorString(cupsLastError());
}

Error InvalidQueueName(std::string_view name) {
  return Errorf("invalid print queue name {}", Quote(name));
}

std::string ServerAddress(const std::string& server, int port) {
  if (server.starts_with('/')) return server;  // the scheduler's domain socket
  if (server.find(':') != std::string::npos) return fmt::format("[{}]:{}", server, port);
  return fmt::format("{}:{}", server, port);
}

// Why the scheduler cannot be reached. libcups reports every failed connection as "Host is
// down", which says nothing to an operator whose scheduler is simply not running; one
// more plain connection attempt to its addresses yields the system's own reason (no such
// socket, connection refused ...).
Error ConnectCause(const std::string& server, int port, std::chrono::milliseconds limit) {
  const std::string service = std::to_string(port);
  http_addrlist_t* addresses = httpAddrGetList(server.c_str(), AF_UNSPEC, service.c_str());
  if (addresses == nullptr) return Error(LastCupsErrorText());
  Defer freeAddresses([&] { httpAddrFreeList(addresses); });
  std::optional<Error> cause;
  for (http_addrlist_t* a = addresses; a != nullptr; a = a->next) {
    const int fd = socket(httpAddrFamily(&a->addr), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      if (!cause) cause = LastSystemError();
      continue;
    }
    int err = connect(fd, &a->addr.addr, static_cast<socklen_t>(httpAddrLength(&a->addr))) == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      pollfd pfd{fd, POLLOUT, 0};
      const int ready = poll(&pfd, 1, static_cast<int>(limit.count()));
      socklen_t size = sizeof err;
      if (ready == 0) {
        err = ETIMEDOUT;
      } else if (ready < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) {
        err = errno;
      }
    }
    close(fd);
    if (err == 0) return Error("the scheduler stopped answering while connecting");
    if (!cause) cause = SystemError(err);
  }
  return cause.value_or(Error(LastCupsErrorText()));
}

// One connection to the scheduler for one operation, used on the thread that opened it.
class Session {
 public:
  static Result<std::unique_ptr<Session>> Open(const Context& ctx, SteadyClock::duration limit) {
    RETURN_IF_ERROR(ctx.Check());
    std::unique_ptr<Session> s(new Session(ctx, limit));
    s->done_ = s->op_.ctx.OnDone([raw = s.get()] { raw->abort(); });

    cupsSetPasswordCB2(NoPassword, nullptr);
    const std::string server = cupsServer();
    const int port = ippPort();
    auto connectLimit = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::min<SteadyClock::duration>(kConnectLimit, s->op_.ctx.Remaining().value_or(kConnectLimit)));
    connectLimit = std::max(connectLimit, 1ms);

    const auto started = SteadyClock::now();
    s->http_ = httpConnect2(server.c_str(), port, nullptr, AF_UNSPEC, cupsEncryption(),
                            /*blocking=*/1, static_cast<int>(connectLimit.count()), &s->cancelFlag_);
    if (s->http_ == nullptr) {
      if (auto interrupted = s->Interrupted()) return Err(*interrupted);
      // A connection that used up its whole limit timed out; asking again would only wait
      // as long once more.
      Error cause = SteadyClock::now() - started >= connectLimit
                        ? SystemError(ETIMEDOUT)
                        : ConnectCause(server, port, std::min<std::chrono::milliseconds>(connectLimit, 1000ms));
      return Err(Wrap("print spooler is not running",
                      Wrap(fmt::format("connect {}", ServerAddress(server, port)), std::move(cause))));
    }
    std::atomic_ref<int>(s->fd_).store(httpGetFd(s->http_));
    // The context may have ended while connecting, before the socket was known to abort().
    if (auto interrupted = s->Interrupted()) return Err(*interrupted);
    httpSetTimeout(s->http_, kWaitSliceSeconds, &Session::KeepWaiting, s.get());
    return s;
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  ~Session() {
    // Unregister first: it waits for a running abort(), which touches the socket.
    done_.Release();
    if (http_ != nullptr) httpClose(http_);
    op_.cancel();
  }

  http_t* http() const { return http_; }

  // Why the exchange was cut short: the caller's context ended, or the scheduler did not
  // answer within the session's limit. nullopt while neither has happened.
  std::optional<Error> Interrupted() const {
    if (auto err = caller_.Err()) return err;
    if (op_.ctx.Done()) {
      return Errorf("print spooler did not answer within {} seconds",
                    std::chrono::duration_cast<std::chrono::seconds>(limit_).count());
    }
    return std::nullopt;
  }

  // The error for a failed libcups call on `queue`, read from the thread's last CUPS error.
  Error Failure(std::string_view queue, std::string_view action) const {
    if (auto interrupted = Interrupted()) return *interrupted;
    switch (cupsLastError()) {
      case IPP_STATUS_ERROR_NOT_FOUND:
        return Errorf("print queue {} does not exist", Quote(queue));
      case IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS:
        return Errorf("print queue {} is not accepting jobs", Quote(queue));
      default:
        return Errorf("{}: {}", action, LastCupsErrorText());
    }
  }

 private:
  Session(const Context& ctx, SteadyClock::duration limit)
      : caller_(ctx), op_(WithTimeout(ctx, limit)), limit_(limit) {}

  // Runs on the thread that ended the context. libcups reads the cancel flag as a plain
  // int while it connects; the store is atomic on our side and a single aligned word.
  void abort() {
    std::atomic_ref<int>(cancelFlag_).store(1);
    const int fd = std::atomic_ref<int>(fd_).load();
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
  }

  static int KeepWaiting(http_t*, void* data) {
    return static_cast<Session*>(data)->op_.ctx.Done() ? 0 : 1;
  }

  Context caller_;
  ContextWithCancel op_;
  SteadyClock::duration limit_;
  int cancelFlag_ = 0;
  int fd_ = -1;
  http_t* http_ = nullptr;
  DoneRegistration done_;
};

using IPPResponse = std::unique_ptr<ipp_t, decltype(&ippDelete)>;

std::string PrinterURI(const std::string& queue) {
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                   "/printers/%s", queue.c_str());
  return uri;
}

// Cancels a job that could not be completed, so that half a payload never prints. Best
// effort: the failure being reported is the one that matters.
void CancelJob(const std::string& queue, int jobID) {
  auto session = Session::Open(Context::Background(), kCancelLimit);
  if (!session) return;
  cupsCancelJob2((*session)->http(), queue.c_str(), jobID, 0);
}

class SpoolerDriver final : public Driver {
 public:
  explicit SpoolerDriver(std::string queueName) : queueName(std::move(queueName)) {}

  // Unlike the Windows status word, reading a CUPS queue's state is an exchange with the
  // scheduler, so the context and the session limit apply.
  Result<Condition> Probe(const Context& ctx) override {
    RETURN_IF_ERROR(checkName());
    ASSIGN_OR_RETURN(auto session, Session::Open(ctx, kExchangeLimit));

    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    const std::string uri = PrinterURI(queueName);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    static const char* const kAttributes[] = {"printer-state", "printer-state-reasons",
                                              "printer-is-accepting-jobs"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3,
                  nullptr, kAttributes);
    IPPResponse response(cupsDoRequest(session->http(), request, "/"), ippDelete);
    const std::string action = fmt::format("read print queue {}", Quote(queueName));
    if (response == nullptr || IPPFailed(cupsLastError())) {
      return Err(session->Failure(queueName, action));
    }
    if (auto interrupted = session->Interrupted()) return Err(*interrupted);

    CupsQueueState state;
    ipp_attribute_t* attr = ippFindAttribute(response.get(), "printer-state", IPP_TAG_ENUM);
    if (attr == nullptr) return Err(Errorf("{}: the scheduler did not report its state", action));
    state.printerState = ippGetInteger(attr, 0);
    if ((attr = ippFindAttribute(response.get(), "printer-state-reasons", IPP_TAG_KEYWORD))) {
      for (int i = 0; i < ippGetCount(attr); ++i) {
        if (const char* reason = ippGetString(attr, i, nullptr)) state.stateReasons.emplace_back(reason);
      }
    }
    if ((attr = ippFindAttribute(response.get(), "printer-is-accepting-jobs", IPP_TAG_BOOLEAN))) {
      state.acceptingJobs = ippGetBoolean(attr, 0) != 0;
    }
    return CupsQueueCondition(queueName, state);
  }

  // Creates the job, sends the payload as its one document and closes it. The queue's
  // state is not checked first: a paused queue takes the job and holds it. Whatever fails
  // after the job exists cancels it.
  // A queue keeps what it is given until its printer can print it, so there is nothing to
  // ask first (`options` is for printers that answer status themselves).
  Status Write(const Context& ctx, std::string_view payload, const WriteOptions&) override {
    RETURN_IF_ERROR(ctx.Check());
    if (payload.empty()) return Err("empty print payload");
    RETURN_IF_ERROR(checkName());
    ASSIGN_OR_RETURN(auto session, Session::Open(ctx, kExchangeLimit));

    ASSIGN_OR_RETURN(const int jobID, createJob(*session));
    Status sent = sendDocument(*session, jobID, payload);
    if (!sent) {
      session.reset();
      CancelJob(queueName, jobID);
    }
    return sent;
  }

  const std::string queueName;

 private:
  Status checkName() const {
    if (queueName.empty()) return Err(ErrQueueNotMapped());
    if (!ValidCupsQueueName(queueName)) return Err(InvalidQueueName(queueName));
    return OkStatus();
  }

  // Create-Job straight to the queue. (libcups' cupsCreateJob first looks the name up
  // and, for a name the scheduler does not know, browses the network on the default
  // connection, outside this session's limits.)
  Result<int> createJob(const Session& session) const {
    ipp_t* request = ippNewRequest(IPP_OP_CREATE_JOB);
    const std::string uri = PrinterURI(queueName);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, kSpoolerDocumentName);
    const std::string resource = "/printers/" + queueName;
    IPPResponse response(cupsDoRequest(session.http(), request, resource.c_str()), ippDelete);
    ipp_attribute_t* id = response == nullptr ? nullptr
                                              : ippFindAttribute(response.get(), "job-id", IPP_TAG_INTEGER);
    if (id == nullptr || IPPFailed(cupsLastError()) || ippGetInteger(id, 0) <= 0) {
      return Err(session.Failure(queueName, fmt::format("create print job on queue {}", Quote(queueName))));
    }
    return ippGetInteger(id, 0);
  }

  Status sendDocument(const Session& session, int jobID, std::string_view payload) const {
    http_t* http = session.http();
    const std::string action = fmt::format("send print job {} to queue {}", jobID, Quote(queueName));
    if (cupsStartDocument(http, queueName.c_str(), jobID, kSpoolerDocumentName, CUPS_FORMAT_RAW,
                          /*last_document=*/1) != HTTP_STATUS_CONTINUE) {
      return Err(session.Failure(queueName, action));
    }
    for (size_t offset = 0; offset < payload.size(); offset += kChunkBytes) {
      // The unfinished request dies with the connection; the caller cancels the job.
      if (auto interrupted = session.Interrupted()) return Err(*interrupted);
      const size_t n = std::min(kChunkBytes, payload.size() - offset);
      if (cupsWriteRequestData(http, payload.data() + offset, n) != HTTP_STATUS_CONTINUE) {
        return Err(session.Failure(queueName, action));
      }
    }
    // Once the scheduler confirms the document, the job is queued whole: a context that
    // ends now changes nothing, and reporting a failure would invite printing it again.
    if (IPPFailed(cupsFinishDocument(http, queueName.c_str()))) {
      return Err(session.Failure(queueName, action));
    }
    return OkStatus();
  }
};

}  // namespace

std::unique_ptr<Driver> NewSpoolerDriver(std::string queueName) {
  return std::make_unique<SpoolerDriver>(std::move(queueName));
}

// The scheduler's destinations: its printers and classes, as CUPS-Get-Printers reports
// them on this session. (cupsGetDests2 would add lpoptions instances, which are presets of
// the same queues, and printers browsed on the network that have no queue to print to.)
Result<std::vector<std::string>> ListSpoolerQueues(const Context& ctx) {
  ASSIGN_OR_RETURN(auto session, Session::Open(ctx, kExchangeLimit));
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
               "printer-name");
  IPPResponse response(cupsDoRequest(session->http(), request, "/"), ippDelete);
  if (auto interrupted = session->Interrupted()) return Err(*interrupted);
  // A scheduler without any queue answers "not found": an empty list, not a failure.
  if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return std::vector<std::string>{};
  if (response == nullptr || IPPFailed(cupsLastError())) {
    return Err(Errorf("list print queues: {}", LastCupsErrorText()));
  }
  std::vector<std::string> names;
  for (ipp_attribute_t* attr = ippFindAttribute(response.get(), "printer-name", IPP_TAG_NAME);
       attr != nullptr; attr = ippFindNextAttribute(response.get(), "printer-name", IPP_TAG_NAME)) {
    const char* name = ippGetString(attr, 0, nullptr);
    if (name != nullptr && *name != '\0') names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace calverin::printer
