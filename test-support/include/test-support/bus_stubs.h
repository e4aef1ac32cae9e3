#pragma once
// Stand-ins for the desktop's services on the session bus the test made (dbus-run-session): a
// StatusNotifierWatcher with a host registered, a notification server that keeps what it was
// asked to show, and a file manager that keeps the items it was asked to show. Each owns its name
// on a connection of its own, served on a thread of its own.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _GMainLoop GMainLoop;
typedef struct _GMainContext GMainContext;
typedef struct _GDBusConnection GDBusConnection;

namespace vantrel::test_support {

class BusStub {
 public:
  enum class Kind { watcher, notifications, file_manager };
  struct Notice {
    std::string app;
    std::string summary;
    std::string body;
  };

  explicit BusStub(Kind kind);
  ~BusStub();
  BusStub(const BusStub&) = delete;
  BusStub& operator=(const BusStub&) = delete;

  // The name is owned on the bus (false when there is no session bus or it was refused).
  bool ready() const;
  std::vector<std::string> registered() const;
  std::vector<Notice> notices() const;
  std::vector<std::string> shown() const;  // ShowItems' URIs, in order

  struct Impl;

 private:
  void serve();
  Kind kind_;
  mutable std::mutex mu_;
  bool ready_ = false;
  bool settled_ = false;
  std::vector<std::string> registered_;
  std::vector<Notice> notices_;
  std::vector<std::string> shown_;
  GMainLoop* loop_ = nullptr;
  GMainContext* ctx_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
};

// A session bus of the test's own (a dbus-daemon it starts), made the process's session bus
// before anything in the process has reached one; the daemon ends with it.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  bool ok() const { return !address_.empty(); }

 private:
  int pid_ = -1;
  std::string address_;
};

// Turns the calling thread's default main context until `done` holds or the bound passes.
bool spin_until(const std::function<bool()>& done, int bound_ms);

}  // namespace vantrel::test_support
