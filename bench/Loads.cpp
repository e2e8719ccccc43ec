#include "Loads.h"

#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "LeanClient.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kLoginTimeout = std::chrono::seconds(60);

double Micros(Clock::duration duration) { return std::chrono::duration<double, std::micro>(duration).count(); }

// Nearest-rank pick from ascending values: five values at 0.50 give rank ceil(2.5) = 3, so index
// 2. Ten values at 0.99 and at 0.999 both give rank 10, the largest.
double Nearest(const std::vector<double>& sorted, double fraction) {
  const double rank = std::ceil(fraction * static_cast<double>(sorted.size()));
  const std::size_t index = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
  return sorted[std::min(index, sorted.size() - 1)];
}

// What the client threads of one run share with the thread that runs them.
struct LoopControl {
  std::mutex mutex;
  // Serves both the runner's wait for ready and the clients' wait for released, so signals use
  // notify_all: a single wake-up could go to a thread whose condition is still false.
  std::condition_variable changed;
  int ready = 0;  // workers made (or failed to be made)
  bool released = false;
  std::exception_ptr failure;
  std::atomic<bool> stop{false};
};

struct ClientTally {
  std::uint64_t operations = 0;
  Clock::time_point finished;
};

void RunClient(LoopControl& control, const WorkerFactory& factory, const LoadPlan& plan, ClientTally& tally) {
  std::unique_ptr<LoadWorker> worker;
  try {
    worker = factory();
  } catch (...) {
    std::lock_guard<std::mutex> lock(control.mutex);
    if (!control.failure) control.failure = std::current_exception();
    control.stop = true;
  }
  {
    std::unique_lock<std::mutex> lock(control.mutex);
    // Counted even when the factory threw; otherwise the runner would wait out the full login
    // timeout for this client.
    ++control.ready;
    control.changed.notify_all();
    control.changed.wait(lock, [&] { return control.released; });
  }
  try {
    while (worker && !control.stop.load(std::memory_order_relaxed) && tally.operations < plan.perClientLimit) {
      worker->Step();
      ++tally.operations;
    }
  } catch (...) {
    std::lock_guard<std::mutex> lock(control.mutex);
    if (!control.failure) control.failure = std::current_exception();
    control.stop = true;
  }
  tally.finished = Clock::now();
}

class CommandWorker : public LoadWorker {
 public:
  CommandWorker(std::uint16_t port, const std::string& password, const std::string& request)
      : connection_(LoginSession(port, password)), request_(request) {}
  void Step() override { Exchange(connection_.Get(), request_, reply_); }

 private:
  Fd connection_;
  // Refers to the caller's string, which outlives the worker because RunClosedLoop joins its
  // threads before returning.
  const std::string& request_;
  char reply_[kReplyCapacity];
};

class LoginWorker : public LoadWorker {
 public:
  LoginWorker(std::uint16_t port, const std::string& password) : port_(port), password_(password) {}
  void Step() override { LoginSession(port_, password_); }

 private:
  std::uint16_t port_;
  const std::string& password_;
};

}  // namespace

void RoundTrips(int fd, const std::string& request, std::size_t count, std::vector<double>& samples) {
  char reply[kReplyCapacity];
  for (std::size_t i = 0; i < count; ++i) {
    const auto start = Clock::now();
    Exchange(fd, request, reply);
    // The elapsed time is taken before push_back runs, so growth of samples is not in the figure.
    samples.push_back(Micros(Clock::now() - start));
  }
}

Percentiles Summarize(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return Percentiles{Nearest(samples, 0.50), Nearest(samples, 0.99), Nearest(samples, 0.999)};
}

LoadResult RunClosedLoop(int clients, const WorkerFactory& factory, const LoadPlan& plan) {
  LoopControl control;
  // Sized once: the threads keep references to the elements, which a later resize would
  // invalidate.
  std::vector<ClientTally> tallies(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  threads.reserve(tallies.size());
  for (ClientTally& tally : tallies) {
    threads.emplace_back([&control, &factory, &plan, &tally] { RunClient(control, factory, plan, tally); });
  }
  Clock::time_point start;
  {
    std::unique_lock<std::mutex> lock(control.mutex);
    if (!control.changed.wait_for(lock, kLoginTimeout, [&] { return control.ready == clients; })) {
      if (!control.failure) control.failure = std::make_exception_ptr(BenchError("clients did not log in within 60 s"));
      control.stop = true;
    }
    // Start is read under the lock, so no step comes before it. The gate opens after a timeout
    // too, so that waiting clients can leave and be joined.
    start = Clock::now();
    control.released = true;
    control.changed.notify_all();
  }
  // With a window of 0 the run is bounded by perClientLimit alone.
  if (plan.window.count() > 0) {
    // Polled in small steps so that a failing client ends the run early.
    const auto end = start + plan.window;
    while (!control.stop.load() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    control.stop = true;
  }
  for (std::thread& thread : threads) thread.join();
  if (control.failure) std::rethrow_exception(control.failure);
  LoadResult result;
  Clock::time_point last = start;
  for (const ClientTally& tally : tallies) {
    result.operations += tally.operations;
    // The span ends with the slowest client, so operations finished after the window closes are
    // matched by their time.
    last = std::max(last, tally.finished);
  }
  result.seconds = std::chrono::duration<double>(last - start).count();
  return result;
}

LoadResult RunCommandLoad(std::uint16_t port, const std::string& password, int clients, const std::string& request,
                          const LoadPlan& plan) {
  return RunClosedLoop(
      clients, [&] { return std::make_unique<CommandWorker>(port, password, request); }, plan);
}

LoadResult RunEventLoopCommandLoad(std::uint16_t port, const std::string& password, int clients,
                                   const std::string& request, const LoadPlan& plan) {
  struct Connection {
    Fd fd;
    std::uint64_t replies = 0;
  };
  std::vector<Connection> connections;
  connections.reserve(static_cast<std::size_t>(clients));
  for (int i = 0; i < clients; ++i) connections.push_back(Connection{LoginSession(port, password)});
  const Fd poller(::epoll_create1(EPOLL_CLOEXEC));
  if (poller.Get() < 0) ThrowSystemError("epoll_create1");
  for (std::size_t i = 0; i < connections.size(); ++i) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = i;
    if (::epoll_ctl(poller.Get(), EPOLL_CTL_ADD, connections[i].fd.Get(), &event) != 0) ThrowSystemError("epoll_ctl");
  }
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + plan.window;
  for (Connection& connection : connections) SendAll(connection.fd.Get(), request.data(), request.size());
  std::size_t open = connections.size();
  char reply[kReplyCapacity];
  epoll_event events[64];
  while (open > 0) {
    const int ready = ::epoll_wait(poller.Get(), events, 64, static_cast<int>(kLoginTimeout.count() * 1000));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) throw BenchError(ready == 0 ? "no reply within 60 s" : "epoll_wait failed");
    const bool over = plan.window.count() > 0 && Clock::now() >= end;
    for (int e = 0; e < ready; ++e) {
      Connection& connection = connections[events[e].data.u64];
      const std::size_t got = RecvSome(connection.fd.Get(), reply, sizeof reply);
      if (got == 0) throw BenchError("server closed the connection during: " + request.substr(0, 8));
      if (reply[got - 1] != '\n') continue;  // the rest of the reply is still on its way
      ++connection.replies;
      if (over || connection.replies >= plan.perClientLimit) {
        ::epoll_ctl(poller.Get(), EPOLL_CTL_DEL, connection.fd.Get(), nullptr);
        --open;
        continue;
      }
      SendAll(connection.fd.Get(), request.data(), request.size());
    }
  }
  LoadResult result;
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (const Connection& connection : connections) result.operations += connection.replies;
  return result;
}

LoadResult RunLoginLoad(std::uint16_t port, const std::string& password, int clients, const LoadPlan& plan) {
  return RunClosedLoop(
      clients, [&] { return std::make_unique<LoginWorker>(port, password); }, plan);
}

// count is a total: with 3 sessions already held and a count of 10, 7 are opened.
void OpenIdleSessions(std::uint16_t port, const std::string& password, std::size_t count, std::vector<Fd>& sessions) {
  sessions.reserve(count);
  while (sessions.size() < count) sessions.push_back(LoginSession(port, password));
}

}  // namespace bench
