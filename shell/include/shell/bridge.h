#pragma once
// The core side of the page bridge: reads the page's messages, checks them against the
// permission set, hands the program's own commands to its CommandHost, serves the window and event
// calls, and sends answers, channel messages and broadcast events back. A page load starts a new
// epoch: answers and channel messages of the page before it are dropped and its listeners are gone.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/permissions.h"
#include "shell/commands.h"
#include "shell/shell.h"

namespace vantrel::shell {

// One message for the page.
struct PageMessage {
  enum class Kind { resolve, reject, channel };
  Kind kind;
  std::uint64_t id;  // call id or channel id
  std::string json;
};

// The script that delivers a message to the page's side of the bridge.
std::string page_script(const PageMessage& m);

// Where the bridge's messages go; called on the UI thread only.
class PageSink {
 public:
  virtual ~PageSink() = default;
  virtual void deliver(const PageMessage& m) = 0;
};

struct MessageOrigin {
  std::string_view window_label;
  bool own_content = false;  // the main frame shows the application's own origin
};

class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  Bridge(const config::PermissionTable& permissions, const CommandHost& commands, UiThread& ui,
         std::string token);

  // The window whose page this bridge serves; set once on the UI thread before any message.
  void attach(MainWindow* window, PageSink* sink);

  // A message the page posted (UI thread). Nothing it holds can make this throw.
  void on_message(std::string_view raw, const MessageOrigin& origin);

  // The page was replaced (load committed, UI thread).
  void page_loaded();

  // Broadcast an event to every listener of the current page (any thread).
  void emit(std::string_view event, std::string payload_json);
  // Whether the current page has a listener for `event` (a page reports in only once it has).
  bool listens(std::string_view event);

  std::uint64_t epoch() const { return epoch_.load(); }
  const std::string& token() const { return token_; }

  static constexpr std::size_t kMaxDepth = 200;

 private:
  class PageChannel;
  struct Listener {
    std::string event;
    std::uint64_t event_id;
    std::uint64_t channel_id;
  };

  void send(PageMessage m, std::uint64_t epoch);  // any thread
  void window_call(std::string_view command, const Json& args, const Reply& reply);

  const config::PermissionTable& permissions_;
  const CommandHost& commands_;
  UiThread& ui_;
  std::string token_;
  MainWindow* window_ = nullptr;
  PageSink* sink_ = nullptr;
  std::atomic<std::uint64_t> epoch_{1};

  std::mutex mu_;  // guards listeners_ and next_event_id_
  std::vector<Listener> listeners_;
  std::uint64_t next_event_id_ = 1;
};

// Whether a text's JSON nesting stays within the limit (strings are skipped).
bool nesting_within(std::string_view text, std::size_t limit);

}  // namespace vantrel::shell
