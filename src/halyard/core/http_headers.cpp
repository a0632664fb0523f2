/*
 * Implements the ordered, case-insensitive header list and the three default headers. Names are
 * compared by headerNamesMatch, which folds ASCII names byte by byte and sends any other name
 * through the platform's full Unicode lowercasing. The constructors, fromPairs, mergeDictionary
 * and setValueForName all go through replaceOrAppend, so each name keeps its first position. The
 * default Accept-Encoding, Accept-Language and User-Agent values are built once into
 * function-local statics. Their inputs are the environment, the bundle's Info.json,
 * /proc/self/cmdline and uname, passed to detail helpers that take them as parameters.
 */
#include "halyard/core/http_headers.h"

#include <fmt/format.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "halyard/core/value_text.h"
#include "platform/coding/value.h"
#include "platform/foundation/bundle.h"
#include "platform/time/text_case.h"

namespace halyard {

namespace {

// Wraps getenv so that preferredLanguages can take any lookup function. An unset variable gives
// none, while a variable set to empty gives an empty string, which preferredLanguages skips.
std::optional<std::string> environmentValue(const char* name) {
  if (const char* value = std::getenv(name); value != nullptr) return std::string(value);
  return std::nullopt;
}

// "de_DE.UTF-8@euro" → "de-DE"; "C" and "POSIX" name no language.
std::optional<std::string> languageTag(std::string_view locale) {
  // find_first_of returns npos when there is neither '.' nor '@', and substr(0, npos) keeps the
  // whole text, so "en_US" stays "en_US" before the underscore swap.
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") return std::nullopt;
  std::string tag(locale);
  std::replace(tag.begin(), tag.end(), '_', '-');
  return tag;
}

// Each failure gives none: no bundle folder, no Info.json, bytes that aren't JSON, or a top level
// that isn't an object. In that case makeUserAgent falls back to "Unknown". Values that aren't
// strings are dropped one by one rather than failing the whole read.
std::optional<std::map<std::string, std::string>> mainBundleInfo() {
  const std::filesystem::path folder = platform::mainBundlePath();
  if (folder.empty()) return std::nullopt;
  std::ifstream file(folder / "Info.json", std::ios::binary);
  if (!file) return std::nullopt;
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                        std::istreambuf_iterator<char>());
  auto decoded = platform::decodeJSON(bytes);
  if (!decoded) return std::nullopt;
  const auto* dictionary = decoded->asDictionary();
  if (dictionary == nullptr) return std::nullopt;
  std::map<std::string, std::string> info;
  for (const auto& [key, value] : *dictionary) {
    if (const auto* text = value.asString()) info.emplace(key, *text);
  }
  return info;
}

// /proc/self/cmdline separates the arguments with NUL bytes, so reading up to the first '\0' gives
// argv[0]. If the file can't be read, the result is empty and makeUserAgent finds no name in it.
std::string firstLaunchArgument() {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string first;
  std::getline(cmdline, first, '\0');
  return first;
}

std::string kernelRelease() {
  utsname name{};
  // When uname fails, the empty release makes makeUserAgent report "Linux 0.0.0".
  if (uname(&name) != 0) return {};
  return name.release;
}

}  // namespace

namespace {

// For ASCII text the full lowercase mapping changes A-Z alone, so the common names are folded
// here without a trip through the Unicode tables.
bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char asciiLowercased(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

}  // namespace

// An ASCII name is folded byte by byte, so "Content-Type" becomes "content-type". Any other name
// goes through the platform's Unicode lowercase.
std::string lowercasedHeaderName(std::string_view name) {
  if (!isASCII(name)) return platform::lowercased(name);
  std::string lowered(name);
  for (char& c : lowered)
    c = asciiLowercased(c);
  return lowered;
}

bool headerNamesMatch(std::string_view lhs, std::string_view rhs) {
  // A non-ASCII name may lowercase to an ASCII one (the Kelvin sign to k), and to another
  // length.
  if (!isASCII(lhs) || !isASCII(rhs)) {
    return platform::lowercased(lhs) == platform::lowercased(rhs);
  }
  // Lengths must match only on the ASCII path, because ASCII folding never changes a name's
  // length.
  if (lhs.size() != rhs.size()) return false;
  for (std::size_t i = 0; i < lhs.size(); ++i) {
    if (asciiLowercased(lhs[i]) != asciiLowercased(rhs[i])) return false;
  }
  return true;
}

HTTPHeader HTTPHeader::makeBasicAuthorization(std::string_view username,
                                              std::string_view password) {
  std::string credential(username);
  credential += ':';
  credential += password;
  // The credential is "username:password" taken as raw bytes and base64-encoded after the "Basic "
  // prefix. A colon inside the username isn't escaped.
  return {"Authorization",
          "Basic " + base64(std::span(reinterpret_cast<const std::uint8_t*>(credential.data()),
                                      credential.size()))};
}

const HTTPHeader& HTTPHeader::standardAcceptEncoding() {
  // qualityWeightedList weights the tokens in list order, so br gets the highest weight, then
  // gzip, then deflate.
  static const HTTPHeader header =
      makeAcceptEncoding(detail::qualityWeightedList({"br", "gzip", "deflate"}));
  return header;
}

const HTTPHeader& HTTPHeader::standardAcceptLanguage() {
  static const HTTPHeader header = [] {
    auto languages = detail::preferredLanguages(environmentValue);
    // Only the first six languages are kept, so their weights run from 1.0 down to 0.5.
    if (languages.size() > 6) languages.resize(6);
    return makeAcceptLanguage(detail::qualityWeightedList(languages));
  }();
  return header;
}

const HTTPHeader& HTTPHeader::standardUserAgent() {
  // The bundle info, argv[0] and kernel release are read once, on the first call. Later changes to
  // any of them never reach the header.
  static const HTTPHeader header = makeUserAgent(
      detail::makeUserAgent(mainBundleInfo(), firstLaunchArgument(), kernelRelease()));
  return header;
}

// Duplicate names collapse: {"Accept","a"} followed by {"accept","b"} gives one header named
// "accept" with value "b", at the first header's position.
HTTPHeaders::HTTPHeaders(std::initializer_list<HTTPHeader> headers) {
  for (const auto& header : headers)
    replaceOrAppend(header);
}

HTTPHeaders::HTTPHeaders(const std::vector<HTTPHeader>& headers) {
  for (const auto& header : headers)
    replaceOrAppend(header);
}

// The std::map hands its entries over sorted by name bytes. Keys that differ only in case collapse
// into one entry, and the key that sorts later wins.
HTTPHeaders::HTTPHeaders(const Dictionary& dictionary) {
  mergeDictionary(dictionary);
}

HTTPHeaders HTTPHeaders::fromPairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  HTTPHeaders headers;
  for (const auto& [name, value] : pairs)
    headers.replaceOrAppend(name, value);
  return headers;
}

std::vector<HTTPHeader>::iterator HTTPHeaders::find(std::string_view name) {
  return std::find_if(headers_.begin(), headers_.end(), [&](const HTTPHeader& header) {
    return headerNamesMatch(header.name, name);
  });
}

std::vector<HTTPHeader>::const_iterator HTTPHeaders::find(std::string_view name) const {
  return std::find_if(headers_.begin(), headers_.end(), [&](const HTTPHeader& header) {
    return headerNamesMatch(header.name, name);
  });
}

void HTTPHeaders::replaceOrAppend(std::string name, std::string value) {
  if (auto existing = find(name); existing != headers_.end()) {
    // The stored name takes the spelling of the latest write, while the position stays where the
    // name first entered.
    existing->name = std::move(name);
    existing->value = std::move(value);
  } else {
    headers_.push_back({std::move(name), std::move(value)});
  }
}

void HTTPHeaders::mergeDictionary(const Dictionary& dictionary) {
  for (const auto& [name, value] : dictionary)
    replaceOrAppend(name, value);
}

void HTTPHeaders::removeNamed(std::string_view name) {
  // Only the first match is erased. A list built through replaceOrAppend never holds a second one.
  if (auto existing = find(name); existing != headers_.end()) headers_.erase(existing);
}

std::optional<std::string> HTTPHeaders::valueForName(std::string_view name) const {
  if (auto existing = find(name); existing != headers_.end()) return existing->value;
  return std::nullopt;
}

void HTTPHeaders::setValueForName(std::string_view name, std::optional<std::string> value) {
  if (value) {
    replaceOrAppend(std::string(name), std::move(*value));
  } else {
    removeNamed(name);
  }
}

void HTTPHeaders::sortByName() {
  // The sort is stable, so names that lowercase alike keep their relative order. Both names are
  // lowercased again on every comparison.
  std::stable_sort(headers_.begin(), headers_.end(), [](const HTTPHeader& a, const HTTPHeader& b) {
    return lowercasedHeaderName(a.name) < lowercasedHeaderName(b.name);
  });
}

HTTPHeaders HTTPHeaders::sortedByName() const {
  HTTPHeaders copy = *this;
  copy.sortByName();
  return copy;
}

// Keys keep their stored spelling. std::map orders them by byte value, not by their position in
// the list.
HTTPHeaders::Dictionary HTTPHeaders::toDictionary() const {
  Dictionary dictionary;
  for (const auto& header : headers_)
    dictionary[header.name] = header.value;
  return dictionary;
}

std::vector<std::string> HTTPHeaders::nameValueLines() const {
  std::vector<std::string> lines;
  lines.reserve(headers_.size());
  for (const auto& header : headers_)
    lines.push_back(header.description());
  return lines;
}

// The lines are joined with '\n' and no trailing newline. An empty list gives "".
std::string HTTPHeaders::description() const {
  std::string text;
  for (const auto& line : nameValueLines()) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

const HTTPHeaders& HTTPHeaders::defaultHeaders() {
  // The headers are constructed in initializer order, which is also the order in which the three
  // standard values are first built.
  static const HTTPHeaders headers{HTTPHeader::standardAcceptEncoding(),
                                   HTTPHeader::standardAcceptLanguage(),
                                   HTTPHeader::standardUserAgent()};
  return headers;
}

namespace detail {

std::string qualityWeightedList(const std::vector<std::string>& tokens) {
  std::string list;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0) list += ", ";
    list += tokens[i];
    list += ";q=";
    // The weight at position i is 1.0 − 0.1·i, so positions 0, 1 and 2 get 1.0, 0.9 and 0.8.
    list += shortestDecimal(double(i) * -0.1 + 1.0);
  }
  return list;
}

std::vector<std::string> preferredLanguages(
    const std::function<std::optional<std::string>(const char*)>& environment) {
  std::optional<std::string> locale;
  // The first of these variables that is set and non-empty wins. With LC_ALL=de_DE and LANG=fr_FR,
  // the locale is de_DE.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto value = environment(name); value && !value->empty()) {
      locale = value;
      break;
    }
  }
  std::vector<std::string> languages;
  // Entries with no language (empty, "C", "POSIX") are skipped, and so are tags already seen.
  // LANGUAGE="de:C::de" therefore gives just ["de"].
  auto addTag = [&](std::string_view entry) {
    if (auto tag = languageTag(entry);
        tag && std::find(languages.begin(), languages.end(), *tag) == languages.end()) {
      languages.push_back(*tag);
    }
  };
  // gettext ignores LANGUAGE when the locale itself is "C".
  if (!locale || languageTag(*locale)) {
    if (auto list = environment("LANGUAGE"); list && !list->empty()) {
      std::string_view rest(*list);
      while (!rest.empty()) {
        // A trailing colon gives one empty piece, which addTag skips. The loop ends once nothing
        // is left after the last colon.
        const auto colon = rest.find(':');
        addTag(rest.substr(0, colon));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
      }
    }
  }
  // The locale is used only when LANGUAGE gave no usable tag. LANG=pt_BR.UTF-8 on its own gives
  // ["pt-BR"].
  if (languages.empty() && locale) addTag(*locale);
  if (languages.empty()) languages.push_back("en");
  return languages;
}

std::string makeUserAgent(const std::optional<std::map<std::string, std::string>>& info,
                          std::string_view firstArgument, std::string_view kernelRelease) {
  auto entry = [&](const char* key) -> std::optional<std::string> {
    if (!info) return std::nullopt;
    if (auto found = info->find(key); found != info->end()) return found->second;
    return std::nullopt;
  };
  std::string executable;
  // A bundle executable name takes priority over argv[0].
  if (auto name = entry("CFBundleExecutable")) {
    executable = *name;
  } else {
    // The last non-empty piece of the first argument split at "/".
    std::string_view rest = firstArgument;
    // Trailing slashes are stripped first, so "/usr/bin/tool/" gives "tool". A value made only of
    // slashes, or an empty one, gives "Unknown".
    while (!rest.empty() && rest.back() == '/')
      rest.remove_suffix(1);
    const auto slash = rest.rfind('/');
    executable = std::string(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
    if (executable.empty()) executable = "Unknown";
  }
  const std::string version = entry("CFBundleShortVersionString").value_or("Unknown");
  const std::string identifier = entry("CFBundleIdentifier").value_or("Unknown");
  const std::string build = entry("CFBundleVersion").value_or("Unknown");

  // Major, minor and patch from the leading numbers of the release ("6.1.0-18-amd64").
  int numbers[3] = {0, 0, 0};
  std::size_t position = 0;
  // Reads up to three dot-separated numbers and stops at the first character that isn't a digit.
  // "6.1.0-18-amd64" gives 6,1,0, "5.15" gives 5,15,0 and "abc" gives 0,0,0.
  for (int i = 0; i < 3; ++i) {
    if (position >= kernelRelease.size() || kernelRelease[position] < '0' ||
        kernelRelease[position] > '9') {
      break;
    }
    int n = 0;
    // Digits stop being read once n reaches 100000, so n stays below 1,000,000 and can't overflow.
    // The unread digit that follows then ends the parse.
    while (position < kernelRelease.size() && kernelRelease[position] >= '0' &&
           kernelRelease[position] <= '9' && n < 100000) {
      n = n * 10 + (kernelRelease[position] - '0');
      ++position;
    }
    numbers[i] = n;
    if (position < kernelRelease.size() && kernelRelease[position] == '.') {
      ++position;
    } else {
      break;
    }
  }
  const std::string system = fmt::format("Linux {}.{}.{}", numbers[0], numbers[1], numbers[2]);
  // A process with no bundle info and argv[0] "/usr/bin/tool" gets "tool/Unknown (Unknown;
  // build:Unknown; Linux 6.1.0) Halyard/1.0.0" on that kernel.
  return fmt::format("{}/{} ({}; build:{}; {}) Halyard/1.0.0", executable, version, identifier,
                     build, system);
}

}  // namespace detail

}  // namespace halyard

std::size_t std::hash<halyard::HTTPHeader>::operator()(const halyard::HTTPHeader& header) const {
  std::size_t seed = std::hash<std::string>()(header.name);
  // The value's hash is mixed with shifted copies of the name's seed, so the order of name and
  // value affects the result.
  seed ^=
      std::hash<std::string>()(header.value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}

std::size_t std::hash<halyard::HTTPHeaders>::operator()(const halyard::HTTPHeaders& headers) const {
  // The seed starts from the count, and the headers are folded in list order. Equal lists,
  // compared element by element by the defaulted ==, therefore hash alike.
  std::size_t seed = headers.size();
  for (const auto& header : headers) {
    seed ^= std::hash<halyard::HTTPHeader>()(header) + 0x9e3779b97f4a7c15ULL + (seed << 6) +
            (seed >> 2);
  }
  return seed;
}
