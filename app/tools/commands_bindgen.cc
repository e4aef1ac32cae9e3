// Writes ui/bindings/commands.ts from the command table: every command's name, the arguments
// the page writes and the type of its answer.
#include <cctype>
#include <set>
#include <string>

#include "app/commands/surface.h"
#include "vantrel-protocol/bindings.h"

namespace {

using vantrel::app::CommandSpec;

// The named types a TypeScript type text refers to.
void collect_names(const std::string& type, std::set<std::string>& out) {
  for (std::size_t i = 0; i < type.size();) {
    if (!std::isupper(static_cast<unsigned char>(type[i]))) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < type.size() && std::isalnum(static_cast<unsigned char>(type[j]))) ++j;
    out.insert(type.substr(i, j - i));
    i = j;
  }
}

std::string args_type(const CommandSpec& spec) {
  if (spec.args.empty()) return "Record<string, never>";
  std::string out = "{ ";
  for (std::size_t i = 0; i < spec.args.size(); ++i) {
    const auto& a = spec.args[i];
    out += (i ? "; " : "") + a.key + (a.may_be_missing ? "?: " : ": ") + a.type;
  }
  return out + " }";
}

}  // namespace

int main(int argc, char** argv) {
  const auto& table = vantrel::app::command_table();
  std::set<std::string> names;
  for (const auto& spec : table) {
    collect_names(spec.answer, names);
    for (const auto& a : spec.args) collect_names(a.type, names);
  }
  names.erase("CommandChannel");
  names.erase("Record");
  std::string content =
      "// Generated from the command table of app by commands_bindgen.\n"
      "// Do not edit: build the `bindings` target instead.\n\n"
      "import type {";
  for (const auto& n : names) content += " " + n + ",";
  content.back() = ' ';
  content += "} from \"../shared/records\";\n\n";
  content +=
      "/** A per-call channel argument; the core sends messages of type T on it. */\n"
      "export interface CommandChannel<T> {\n"
      "  onmessage: (message: T) => void;\n"
      "  toJSON(): { __channel: number };\n"
      "}\n\n"
      "/** Every command of the core: the arguments the page writes and the answer. */\n"
      "export interface Commands {\n";
  for (const auto& spec : table)
    content +=
        "  " + spec.name + ": { args: " + args_type(spec) + "; answer: " + spec.answer + " };\n";
  content += "}\n\nexport type CommandName = keyof Commands;\n\n";
  content += "export const COMMAND_NAMES: readonly CommandName[] = [\n";
  for (std::size_t i = 0; i < table.size(); ++i)
    content += "  \"" + table[i].name + "\"" + (i + 1 < table.size() ? "," : "") + "\n";
  content += "];\n";
  return vantrel::bindings_main(argc, argv, content);
}
