// The one error form of host-core: what every hosting backend answers when an operation fails,
// and the value-or-error type its asynchronous operations return.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vantrel::host {

// The first thing wrong with a server's settings, in the order the checks run.
enum class ConfigProblem { port, bind_address, minutes, one_test_always_on };

// The one sentence shown to the person for a problem.
std::string_view problem_text(ConfigProblem problem);

struct HostError {
  enum class Kind { invalid_config, already_running, unavailable };
  Kind kind = Kind::unavailable;
  ConfigProblem problem = ConfigProblem::port;  // for invalid_config
  std::string text;                             // for unavailable

  static HostError invalid_config(ConfigProblem p) { return {Kind::invalid_config, p, {}}; }
  static HostError already_running() { return {Kind::already_running, ConfigProblem::port, {}}; }
  static HostError unavailable(std::string text) {
    return {Kind::unavailable, ConfigProblem::port, std::move(text)};
  }

  // The display text, not yet scrubbed: the command layer scrubs it as it builds its error.
  std::string display_text() const;
  bool operator==(const HostError&) const = default;
};

inline constexpr std::string_view kAlreadyRunningText =
    "A server is already running. Stop it before starting another.";

// The value of an operation that succeeded and answers nothing.
struct Done {
  bool operator==(const Done&) const = default;
};

// A value or a HostError.
template <class T>
class HostResult {
 public:
  HostResult() : v_(std::in_place_index<1>) {}
  HostResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  HostResult(HostError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const HostError& error() const& { return std::get<1>(v_); }
  HostError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, HostError> v_;
};

// "{system text} (os error {n})", the form every operating-system error takes in a sentence.
std::string os_error_sentence(int err);

}  // namespace vantrel::host
