/*
 * Matches each argument against the option table and writes through the option's pointer at once,
 * so options read before a failing argument keep their new values.
 */
#include "core/args.h"

namespace calverin {

Status ParseLongOptions(const std::vector<std::string>& args, std::span<const LongOption> options) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const LongOption* match = nullptr;
    std::string_view inlineValue;
    bool hasInlineValue = false;
    if (arg.starts_with("--")) {
      const std::string_view body = arg.substr(2);
      const size_t eq = body.find('=');
      for (const LongOption& option : options) {
        // Without "=", eq is npos and the whole body is compared; "--out=a=b" compares "out" and
        // leaves "a=b" as the value.
        if (body.substr(0, eq) != option.name) continue;
        // A flag takes no "=VALUE".
        if (eq != std::string_view::npos && option.value == nullptr) break;
        match = &option;
        if (eq != std::string_view::npos) {
          // Lets "--out=" store an empty string instead of consuming the next argument.
          hasInlineValue = true;
          inlineValue = body.substr(eq + 1);
        }
        break;
      }
    }
    if (match == nullptr) return Err(Errorf("unknown argument {}", Quote(arg)));
    // A separate value is taken as it stands, even one starting with "--"; ++i keeps the loop from
    // parsing it again.
    if (match->flag != nullptr) {
      *match->flag = true;
    } else if (hasInlineValue) {
      *match->value = std::string(inlineValue);
    } else if (i + 1 < args.size()) {
      *match->value = args[++i];
    } else {
      return Err(Errorf("--{} needs a value", match->name));
    }
  }
  return OkStatus();
}

}  // namespace calverin
