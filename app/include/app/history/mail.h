#pragma once
// The mail hand-off: a new message with the saved report goes to the person's default mail
// program when it is one known to take an attachment on its command line; otherwise the
// mailto: link opens a message without it and the saved file is shown in the file manager.
//
// Errors: the hand-off answers its outcome or the sentence the person reads ("Could not open
// your email app: " and the system's text); the file manager's failures are logged only.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantrel::app::mail {

struct Message {
  std::vector<std::string> to;  // cleaned addresses, none starting with "-"
  std::string subject;          // cleaned
  std::string body;             // cleaned, lines separated by line feeds
  std::filesystem::path attachment;
};

enum class Outcome { attached, attach_manually };
using Result = std::variant<Outcome, std::string>;

// Mail programs whose command line takes an attachment.
enum class ClientKind { thunderbird, evolution, claws_mail, kmail };

struct MailClient {
  std::string desktop_id;
  std::filesystem::path program;  // the Exec line's program, resolved to a file
  std::optional<ClientKind> kind;
};

// The default x-scheme-handler/mailto program of the person's mimeapps.list files, in the
// order the desktop's mime-apps rules read them.
std::optional<MailClient> default_mail_client();

// The words of a desktop entry's Exec value, its quoting and escapes undone.
std::vector<std::string> exec_words(std::string_view exec);
std::optional<ClientKind> client_kind(const std::filesystem::path& program);

// The arguments after the program. Addresses travel only inside one percent-encoded text or
// after "--", so that none can become an option.
std::vector<std::string> client_arguments(ClientKind kind, const Message& message);

// The desktop's side of the hand-off.
class Handoff {
 public:
  virtual ~Handoff() = default;
  // Blocks for a bounded time (starting programs, one D-Bus call); run it off the workers.
  virtual Result hand_off(const Message& message) = 0;
};

class DesktopHandoff : public Handoff {
 public:
  Result hand_off(const Message& message) override;
};

// Shows the file selected in the file manager (FileManager1 over D-Bus, else its folder
// through xdg-open); false when neither could be asked.
bool show_in_file_manager(const std::filesystem::path& file);

}  // namespace vantrel::app::mail
