# Writes the text of IN into OUT as the definition of vantrel::shell::bridge_script_source().
file(READ "${IN}" _text)
set(_out "// Generated from bridge.js; do not edit.\n#include <string_view>\nnamespace vantrel::shell {\nstd::string_view bridge_script_source() {\n  return R\"vantrel_js(${_text})vantrel_js\";\n}\n}  // namespace vantrel::shell\n")
file(WRITE "${OUT}" "${_out}")
