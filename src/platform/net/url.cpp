/*
 * Parses URL text into one stored string plus offsets for the scheme, authority, path, query and
 * fragment, and rejects text that breaks the character, escape, bracket or port rules. The
 * accessors cut their part out of that string and, where asked, percent-decode it. A missing part
 * is marked by an offset equal to npos, or by a scheme length of zero. Resolving against a base
 * and every path edit work the same way: the parts are joined again by `compose`, and the result
 * is run back through `parse`.
 */
#include "platform/net/url.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>

#include "platform/net/percent_encoding.h"

namespace platform {

namespace {

constexpr auto npos = std::string::npos;

// Where the first of `set`'s bytes stands in `text` from `from`, in one pass: the standard
// find_first_of looks every byte up in the set with a call of its own, and every URL made goes
// through several of these.
std::size_t firstOf(std::string_view text, std::string_view set, std::size_t from = 0) {
  // Returns npos when `from` is at or past the end. Example: firstOf("a/b?c", "/?#") is 1.
  for (std::size_t i = from; i < text.size(); ++i) {
    for (const char wanted : set) {
      if (text[i] == wanted) return i;
    }
  }
  return npos;
}

bool isHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// The first character must be a letter. Later ones may also be digits, '+', '-' or '.'.
bool isSchemeChar(char c, bool first) {
  auto u = static_cast<unsigned char>(c);
  if (std::isalpha(u)) return true;
  if (first) return false;
  return std::isdigit(u) || c == '+' || c == '-' || c == '.';
}

// Characters a URL may hold as they stand anywhere (the brackets only where checked below).
bool isURIChar(char c) {
  auto u = static_cast<unsigned char>(c);
  // Control bytes, space, DEL and every non-ASCII byte are rejected, so such text must be
  // percent-encoded before parsing. '%' passes here and its escape is checked in `parse`.
  if (u <= 0x20 || u >= 0x7F) return false;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return false;
    default:
      return true;
  }
}

std::string decodedOrRaw(std::string_view text) {
  // When `removingPercentEncoding` yields no value, the written text is returned unchanged instead
  // of failing.
  if (auto decoded = removingPercentEncoding(text)) return *decoded;
  return std::string(text);
}

// RFC 3986 §5.2.4, as written there: the input is consumed from the front through a view and
// the output is a buffer, so a path of many segments costs time in proportion to its length.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  auto dropLastOutputSegment = [&out] {
    auto slash = out.rfind('/');
    // With no slash left in the output, the whole output is cleared.
    out.erase(slash == npos ? 0 : slash);
  };
  // Example: "/a/b/../c/./d" appends "/a" and "/b", then "/../" drops "/b", then "/c" is appended,
  // "/./" shrinks to "/", and "/d" is appended, giving "/a/c/d".
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./") || in.starts_with("/./")) {
      // Removing two characters from "/./x" leaves "/x", so the leading slash stays.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      dropLastOutputSegment();
    } else if (in == "/..") {
      in = "/";
      dropLastOutputSegment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // A segment is copied together with its leading slash. The search starts past that slash so
      // the slash does not end the segment.
      std::size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      if (next == npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

std::string compose(const std::optional<std::string>& scheme,
                    const std::optional<std::string>& authority, std::string_view path,
                    const std::optional<std::string>& query,
                    const std::optional<std::string>& fragment) {
  std::string out;
  if (scheme) out += *scheme + ":";
  if (authority) out += "//" + *authority;
  if (!authority && path.starts_with("//")) {
    // Without an authority a path starting "//" would read as one (§5.2.4, §5.3).
    out += "/.";
  } else if (!scheme && !authority) {
    // A first segment holding ':' would read as a scheme; "./" keeps it a path (§4.2).
    auto firstSegment = path.substr(0, path.find('/'));
    // Example: with no scheme and no authority, "a:b/c" is written "./a:b/c".
    if (firstSegment.find(':') != std::string_view::npos) out += "./";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

}  // namespace

std::optional<URL> URL::fromString(std::string_view text) {
  return parse(std::string(text));
}

std::optional<URL> URL::parse(std::string text) {
  // Empty text is never a URL.
  if (text.empty()) return std::nullopt;
  // Every character allowed and every '%' escaping two hexadecimal digits, in one pass.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!isURIChar(c)) return std::nullopt;
    if (c == '%') {
      // A '%' needs two more characters, both hexadecimal. "%4" at the end, or "%G1", is rejected.
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
      i += 2;
    }
  }

  URL url;
  url.text_ = std::move(text);
  const std::string& s = url.text_;
  std::size_t pos = 0;

  // Scheme: letters first, up to a ':' that comes before any '/', '?' or '#'.
  std::size_t colon = s.find(':');
  std::size_t firstDelimiter = firstOf(s, "/?#");
  if (colon != npos && (firstDelimiter == npos || colon < firstDelimiter)) {
    if (colon == 0) return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i) {
      // A first segment with ':' that is no scheme cannot be a relative reference either.
      if (!isSchemeChar(s[i], i == 0)) return std::nullopt;
    }
    // `text_` begins with the scheme, so its length alone locates it, and the colon is not
    // counted.
    url.schemeLength_ = colon;
    pos = colon + 1;
  }

  if (s.compare(pos, 2, "//") == 0) {
    url.authorityStart_ = pos + 2;
    std::size_t end = firstOf(s, "/?#", url.authorityStart_);
    url.authorityEnd_ = end == npos ? s.size() : end;
    std::string_view authority(s.data() + url.authorityStart_,
                               url.authorityEnd_ - url.authorityStart_);
    // The last '@' splits off the user information. Because that part may hold no '@', '[' or ']',
    // an authority with two '@' is rejected.
    auto at = authority.rfind('@');
    std::string_view hostPort = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (at != std::string_view::npos &&
        firstOf(authority.substr(0, at), "[]@") != std::string_view::npos) {
      return std::nullopt;
    }
    std::string_view portText;
    // A bracketed host must be an IP literal, and after the ']' only nothing or ":port" may
    // follow.
    if (hostPort.starts_with("[")) {
      auto close = hostPort.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      if (!isIPLiteralHost(hostPort.substr(1, close - 1))) return std::nullopt;
      auto rest = hostPort.substr(close + 1);
      if (!rest.empty()) {
        if (rest[0] != ':') return std::nullopt;
        portText = rest.substr(1);
      }
    } else {
      // An unbracketed host may hold no brackets. The first ':' in it begins the port.
      if (firstOf(hostPort, "[]") != std::string_view::npos) return std::nullopt;
      auto portColon = hostPort.find(':');
      if (portColon != std::string_view::npos) portText = hostPort.substr(portColon + 1);
    }
    // An empty port, as in "host:", is accepted. The five-digit cap keeps `port` far from int
    // overflow before the range check rejects values such as 70000.
    if (!portText.empty()) {
      if (portText.size() > 5) return std::nullopt;
      int port = 0;
      for (const char digit : portText) {
        if (digit < '0' || digit > '9') return std::nullopt;
        port = port * 10 + (digit - '0');
      }
      if (port > 65535) return std::nullopt;
    }
    pos = url.authorityEnd_;
  }

  url.pathStart_ = pos;
  std::size_t pathEnd = firstOf(s, "?#", pos);
  url.pathEnd_ = pathEnd == npos ? s.size() : pathEnd;
  // Brackets are allowed only inside an authority's IP literal, so a path holding one is rejected.
  if (firstOf(std::string_view(s.data() + url.pathStart_, url.pathEnd_ - url.pathStart_), "[]") !=
      std::string_view::npos) {
    return std::nullopt;
  }
  pos = url.pathEnd_;
  if (pos < s.size() && s[pos] == '?') {
    url.queryStart_ = pos + 1;
    std::size_t hash = s.find('#', url.queryStart_);
    url.queryEnd_ = hash == npos ? s.size() : hash;
    pos = url.queryEnd_;
  }
  if (pos < s.size() && s[pos] == '#') {
    url.fragmentStart_ = pos + 1;
    // The fragment runs to the end of the text, so a second '#' makes the text invalid.
    if (s.find('#', url.fragmentStart_) != npos) return std::nullopt;
  }
  return url;
}

std::optional<URL> URL::fromString(std::string_view text, const URL& base) {
  auto reference = fromString(text);
  if (!reference) return std::nullopt;
  // A relative reference against a base that is not absolute is returned as it is. An absolute
  // reference ignores the base.
  if (!base.isAbsolute() || reference->isAbsolute()) {
    if (reference->isAbsolute()) {
      // Still normalise the dots of an absolute reference (§5.2.2).
      auto path = removeDotSegments(reference->percentEncodedPath());
      return parse(compose(reference->scheme(),
                           reference->authorityStart_ != npos
                               ? std::optional<std::string>(reference->text_.substr(
                                     reference->authorityStart_,
                                     reference->authorityEnd_ - reference->authorityStart_))
                               : std::nullopt,
                           path, reference->query(), reference->fragment()));
    }
    return reference;
  }
  auto authorityOf = [](const URL& u) -> std::optional<std::string> {
    if (u.authorityStart_ == npos) return std::nullopt;
    return u.text_.substr(u.authorityStart_, u.authorityEnd_ - u.authorityStart_);
  };
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  const std::string refPath = reference->percentEncodedPath();
  // A reference with its own authority keeps that authority, its path and its query, and takes
  // only the scheme from the base.
  if (reference->authorityStart_ != npos) {
    authority = authorityOf(*reference);
    path = removeDotSegments(refPath);
    query = reference->query();
  } else {
    authority = authorityOf(base);
    if (refPath.empty()) {
      path = base.percentEncodedPath();
      query = reference->query() ? reference->query() : base.query();
    } else {
      if (refPath.starts_with("/")) {
        path = removeDotSegments(refPath);
      } else {
        std::string basePath = base.percentEncodedPath();
        std::string merged;
        if (authority && basePath.empty()) {
          // A base with an authority and an empty path is merged as "/" plus the reference path.
          merged = "/" + refPath;
        } else {
          auto slash = basePath.rfind('/');
          // Example: base "/a/b" with reference "c" gives "/a/c". A base path with no slash
          // contributes nothing.
          merged = (slash == npos ? std::string() : basePath.substr(0, slash + 1)) + refPath;
        }
        path = removeDotSegments(merged);
      }
      query = reference->query();
    }
  }
  // The fragment always comes from the reference and never from the base.
  return parse(compose(base.scheme(), authority, path, query, reference->fragment()));
}

URL URL::fileURLWithPath(std::string_view path, std::optional<bool> isDirectory) {
  std::string absolute(path);
  if (!absolute.starts_with("/")) {
    char buffer[PATH_MAX];
    // A relative path is joined to the working directory. If `getcwd` fails, "/" is used instead.
    std::string cwd = getcwd(buffer, sizeof buffer) ? buffer : "/";
    if (!cwd.ends_with("/")) cwd += "/";
    absolute = cwd + absolute;
  }
  bool directory;
  if (isDirectory) {
    directory = *isDirectory;
  } else {
    struct stat info {};
    // With no answer given, `stat` decides. A missing path or a failed `stat` counts as not a
    // directory.
    directory = ::stat(absolute.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  }
  if (directory && !absolute.ends_with("/")) absolute += "/";
  auto url = parse("file://" + addingPercentEncoding(absolute, URLCharacterSet::urlPathAllowed()));
  return std::move(*url);  // always parses: every character is escaped as a path needs
}

std::optional<std::string> URL::scheme() const {
  // A present scheme always has at least one character, because `parse` rejects a leading ':'.
  if (schemeLength_ == 0) return std::nullopt;
  return text_.substr(0, schemeLength_);
}

namespace {

struct AuthorityParts {
  std::optional<std::string_view> user, password;
  std::string_view host;
  std::optional<std::string_view> port;
};

// The last '@' separates the user information, whose first ':' splits user from password, so
// "u:p:q" gives the password "p:q". For "[::1]:8080" the port colon is searched from ']', giving
// host "[::1]" and port "8080".
AuthorityParts splitAuthority(std::string_view authority) {
  AuthorityParts parts;
  auto at = authority.rfind('@');
  std::string_view hostPort = authority;
  if (at != std::string_view::npos) {
    auto userInfo = authority.substr(0, at);
    auto colon = userInfo.find(':');
    parts.user = userInfo.substr(0, colon);
    if (colon != std::string_view::npos) parts.password = userInfo.substr(colon + 1);
    hostPort = authority.substr(at + 1);
  }
  std::size_t portColon;
  if (hostPort.starts_with("[")) {
    auto close = hostPort.find(']');
    portColon = hostPort.find(':', close);
  } else {
    portColon = hostPort.find(':');
  }
  parts.host = hostPort.substr(0, portColon);
  if (portColon != std::string_view::npos) parts.port = hostPort.substr(portColon + 1);
  return parts;
}

}  // namespace

std::optional<std::string_view> URL::writtenHost() const {
  if (authorityStart_ == npos) return std::nullopt;
  auto parts = splitAuthority(
      std::string_view(text_).substr(authorityStart_, authorityEnd_ - authorityStart_));
  std::string_view host = parts.host;
  // The host stays as written, percent escapes included. Only the IP-literal brackets are removed.
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  return host;
}

std::optional<std::string> URL::host() const {
  auto host = writtenHost();
  if (!host) return std::nullopt;
  return decodedOrRaw(*host);
}

bool URL::hasHost() const {
  // Decoding turns each escape into a byte and leaves the rest: it never empties a host.
  auto host = writtenHost();
  return host && !host->empty();
}

std::optional<int> URL::port() const {
  if (authorityStart_ == npos) return std::nullopt;
  auto parts = splitAuthority(
      std::string_view(text_).substr(authorityStart_, authorityEnd_ - authorityStart_));
  if (!parts.port || parts.port->empty()) return std::nullopt;
  // `parse` let through only one to five decimal digits no larger than 65535, so `stoi` receives a
  // plain number in range.
  return std::stoi(std::string(*parts.port));
}

std::optional<std::string> URL::user() const {
  if (authorityStart_ == npos) return std::nullopt;
  auto parts = splitAuthority(
      std::string_view(text_).substr(authorityStart_, authorityEnd_ - authorityStart_));
  if (!parts.user) return std::nullopt;
  return decodedOrRaw(*parts.user);
}

std::optional<std::string> URL::password() const {
  if (authorityStart_ == npos) return std::nullopt;
  auto parts = splitAuthority(
      std::string_view(text_).substr(authorityStart_, authorityEnd_ - authorityStart_));
  if (!parts.password) return std::nullopt;
  return decodedOrRaw(*parts.password);
}

std::string URL::percentEncodedPath() const {
  return text_.substr(pathStart_, pathEnd_ - pathStart_);
}

std::string URL::path() const {
  std::string p = decodedOrRaw(percentEncodedPath());
  // A trailing slash is dropped, but a lone "/" stays. "/a/b/" gives "/a/b".
  if (p.size() > 1 && p.ends_with("/")) p.pop_back();
  return p;
}

std::optional<std::string> URL::query() const {
  if (queryStart_ == npos) return std::nullopt;
  return text_.substr(queryStart_, queryEnd_ - queryStart_);
}

std::optional<std::string> URL::fragment() const {
  if (fragmentStart_ == npos) return std::nullopt;
  return text_.substr(fragmentStart_);
}

std::vector<std::string> URL::pathComponents() const {
  std::vector<std::string> components;
  std::string p = percentEncodedPath();
  std::size_t pos = 0;
  if (p.starts_with("/")) {
    components.emplace_back("/");
    pos = 1;
  }
  // Empty segments are skipped. Example: "/a//b/" gives "/", "a", "b".
  while (pos < p.size()) {
    std::size_t next = p.find('/', pos);
    if (next == npos) next = p.size();
    if (next > pos) components.push_back(decodedOrRaw(std::string_view(p).substr(pos, next - pos)));
    pos = next + 1;
  }
  return components;
}

std::string URL::lastPathComponent() const {
  auto components = pathComponents();
  return components.empty() ? std::string() : components.back();
}

std::string URL::pathExtension() const {
  std::string last = lastPathComponent();
  auto dot = last.rfind('.');
  // A name with no dot, a leading dot as in ".profile", or a trailing dot has no extension.
  // "a.tar.gz" gives "gz".
  if (dot == npos || dot == 0 || dot + 1 == last.size()) return {};
  return last.substr(dot + 1);
}

bool URL::hasDirectoryPath() const {
  // This looks at the written path, so an empty path is never a directory path.
  return pathEnd_ > pathStart_ && text_[pathEnd_ - 1] == '/';
}

bool URL::isFileURL() const {
  return schemeIs("file");
}

bool URL::schemeIs(std::string_view name) const {
  if (schemeLength_ == 0 || schemeLength_ != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = text_[i];
    // Only the stored scheme is folded to lower case and `name` is compared as given, so only a
    // lower-case `name` can match.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

namespace {

// Rebuilds `url` with a new encoded path, keeping every other part.
URL withPath(const URL& url, const std::string& path);

}  // namespace

URL URL::appendingPathComponent(std::string_view component, bool isDirectory) const {
  std::string path = percentEncodedPath();
  std::string encoded = addingPercentEncoding(component, URLCharacterSet::urlPathAllowed());
  if (path.empty()) {
    // An empty path gets a "/" only when there is an authority. A relative URL such as "" with "x"
    // simply becomes "x".
    if (authorityStart_ != npos) path = "/";
  } else if (!path.ends_with("/")) {
    path += "/";
  }
  // One leading slash of the component is dropped after a separator, so "/a/" plus "/b" gives
  // "/a/b".
  if (encoded.starts_with("/") && path.ends_with("/")) encoded.erase(0, 1);
  path += encoded;
  if (isDirectory && !path.ends_with("/")) path += "/";
  return withPath(*this, path);
}

URL URL::deletingLastPathComponent() const {
  std::string path = percentEncodedPath();
  // An empty path becomes "/" under an authority or a scheme, and "./" otherwise.
  if (path.empty()) return withPath(*this, authorityStart_ != npos || isAbsolute() ? "/" : "./");
  if (path == "/") return *this;
  if (path.ends_with("/")) path.pop_back();
  auto slash = path.rfind('/');
  if (slash == npos) return withPath(*this, "./");
  // Example: "/a/b/" loses its slash, then is cut after its last slash, giving "/a/".
  return withPath(*this, path.substr(0, slash + 1));
}

URL URL::appendingPathExtension(std::string_view extension) const {
  std::string path = percentEncodedPath();
  // Adding an extension to an empty or root path, or adding an empty extension, leaves the URL
  // unchanged.
  if (extension.empty() || path.empty() || path == "/") return *this;
  bool directory = path.ends_with("/");
  if (directory) path.pop_back();
  // The extension is escaped with the path set minus '/', so it cannot start a new segment.
  path += "." + addingPercentEncoding(extension, URLCharacterSet::urlPathAllowed().removing("/"));
  if (directory) path += "/";
  return withPath(*this, path);
}

URL URL::deletingPathExtension() const {
  if (pathExtension().empty()) return *this;
  // The extension was read from the decoded last component, so its dot is found in the same
  // component, walking whole escapes: a dot may be written "." or "%2E".
  std::string path = percentEncodedPath();
  bool directory = path.ends_with("/");
  if (directory) path.pop_back();
  auto componentStart = path.rfind('/');
  componentStart = componentStart == npos ? 0 : componentStart + 1;
  // When the component does not decode, '%' is treated as an ordinary character and only a literal
  // '.' can mark the extension.
  bool decodes = removingPercentEncoding(std::string_view(path).substr(componentStart)).has_value();
  std::size_t dot = npos;
  for (std::size_t i = componentStart; i < path.size(); ++i) {
    if (path[i] == '.') {
      dot = i;
    } else if (path[i] == '%' && decodes) {
      // The last dot found wins. In "a.b%2Egz" the escape marks it, leaving "a.b".
      if (path[i + 1] == '2' && (path[i + 2] == 'E' || path[i + 2] == 'e')) dot = i;
      i += 2;  // escapes are whole: the parser checked them
    }
  }
  if (dot == npos) return *this;
  path.erase(dot);
  if (directory) path += "/";
  return withPath(*this, path);
}

namespace {

URL withPath(const URL& url, const std::string& path) {
  std::optional<std::string> authority;
  const std::string& text = url.absoluteString();
  auto scheme = url.scheme();
  std::size_t afterScheme = scheme ? scheme->size() + 1 : 0;
  if (text.compare(afterScheme, 2, "//") == 0) {
    std::size_t start = afterScheme + 2;
    std::size_t end = firstOf(text, "/?#", start);
    // The authority is read again from the whole text, right after "scheme:".
    authority = text.substr(start, (end == npos ? text.size() : end) - start);
  }
  auto result = URL::fromString(compose(scheme, authority, path, url.query(), url.fragment()));
  // If the rebuilt text does not parse, the URL is returned unchanged.
  return result ? *result : url;
}

}  // namespace

}  // namespace platform
