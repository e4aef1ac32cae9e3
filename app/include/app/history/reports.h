#pragma once
// PDF reports of a run: the checks of the page's bytes, the report's file name, the person's
// Documents and reports folders, writing a report whole, and the e-mail's recipients, texts and
// mailto: link.
//
// Errors: each check answers its failure as the plain sentence the person reads (the command
// puts it in a CommandError); file-system failures carry the system's text.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vantrel-protocol/run.h"

namespace vantrel::app::reports {

inline constexpr std::size_t kMaxReportBytes = 26'214'400;
inline constexpr std::size_t kMaxRecipients = 20;
inline constexpr std::size_t kMaxSubjectChars = 200;
inline constexpr std::size_t kMaxBodyChars = 4000;
// Stands for a place that is blank or names the engine.
inline constexpr std::string_view kUnnamedPlace = "the test server";

// Nothing when the bytes may be a report, else why not.
std::optional<std::string> check_report_bytes(std::span<const std::uint8_t> pdf);

// The place a report is named after: city, else label, else host; never blank, never the engine.
std::string report_place(const Server& server);
// "traffic-report-" + stamp + "-" + slug + ".pdf".
std::string report_file_name(const Run& run);

bool is_email_address(std::string_view text);
// The cleaned addresses in the order first met, or the sentence that refuses the list.
std::variant<std::vector<std::string>, std::string> parse_recipients(
    const std::vector<std::string>& entries);

// Control characters dropped (the body keeps its line feeds), then cut to the limit.
std::string clean_subject(std::string_view subject);
std::string clean_body(std::string_view body);

std::string percent_encode(std::string_view text);
// One percent-encoded text: the addresses, the subject and the body (line feeds as CR LF).
std::string mailto_link(const std::vector<std::string>& to, std::string_view subject,
                        std::string_view body);

// The person's Documents folder: XDG_DOCUMENTS_DIR of their user-dirs.dirs, else ~/Documents;
// nothing without a home folder.
std::optional<std::filesystem::path> documents_folder();
// <Documents>/<product name>/Reports.
std::filesystem::path reports_folder(const std::filesystem::path& documents);

// Writes the file whole or not at all, through the one file replacement of runtime/files.h
// (the person's umask applies). Nothing on success, else the system's text.
std::optional<std::string> write_whole(const std::filesystem::path& path,
                                       std::span<const std::uint8_t> bytes);

}  // namespace vantrel::app::reports
