/*
 * Turns the words after the program name into a verdict with host and minutes, and a language text
 * into a language. Both functions work from their arguments alone and report through their result.
 */
#include "client/settings.h"

#include <optional>

#include "protocol/number_setting.h"
#include "protocol/text.h"

CommandLine ReadCommandLine(const std::vector<std::string>& words) {
    CommandLine line{CommandLineVerdict::Run, {}, 0, {}};
    if (words.empty()) {
        line.verdict = CommandLineVerdict::FullUsage;
        return line;
    }
    const std::string& host = words[0];
    if (host.front() == '\\' || host.front() == '-') {
        line.verdict = CommandLineVerdict::ShortUsage;
        return line;
    }
    line.host = CutText(host);
    if (words.size() >= 2) {
        line.minutes_text = words[1];
        const std::optional<std::int32_t> minutes = NumberFromText(words[1]);
        // Zero is refused when typed, so minutes 0 in a Run result means that argument 2 was
        // absent.
        if (!minutes || *minutes <= 0) {
            line.verdict = CommandLineVerdict::BadMinutes;
            return line;
        }
        line.minutes = *minutes;
    }
    return line;
}

LanguageType LanguageFromLang(std::string_view lang) {
    const bool german = lang.starts_with("de") || lang.starts_with("DE");
    return german ? LanguageType::German : LanguageType::Default;
}
