/*
 * Maps a request's path to a file or directory below a root and answers with its content, a
 * listing, a redirect or an error. The returned handler resolves the root, cleans the path, checks
 * that the target stays inside the root, and only then picks the reply. Redirects settle one URL
 * per target: directories end in a slash, files do not, and an index page goes by its directory's
 * URL. No state is kept between requests beyond the root string, so changes on disk show at the
 * next request.
 */
#include "gripton_remote_control/controllers/http/static_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <vector>

#include "gripton_remote_control/controllers/http/mux.h"

namespace gripton_remote_control::controllers::http {
namespace {

// The leading slash makes the suffix test match a whole segment: "/a/index.html" matches,
// "/a/myindex.html" does not.
constexpr std::string_view kIndexPage = "/index.html";

// Empty on any failure, a missing file included; callers take empty as not found.
std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return {};
  return buf;
}

// True when `p` resolves (links followed) inside `root` (already resolved).
bool Inside(const std::string& root, const std::string& p) {
  const std::string real = RealPath(p);
  if (real.empty()) return false;
  // The added slash keeps a sibling out: with root "/srv/web", "/srv/web-old/x" fails. "/" already
  // ends in one.
  return real == root || real.starts_with(root == "/" ? root : root + "/");
}

// The last segment without trailing slashes: "/a/b/" gives "b"; "/" and "" give "".
std::string Base(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// The target is relative, so the client resolves it against the URL it asked for; the query is
// carried along.
void LocalRedirect(ResponseWriter& w, const Request& r, std::string target) {
  if (!r.RawQuery.empty()) target += "?" + r.RawQuery;
  w.set("Location", target);
  w.WriteHeader(301);
}

std::string_view ContentType(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                 {".ico", "image/vnd.microsoft.icon"},
      {".webp", "image/webp"},               {".wasm", "application/wasm"},
      {".woff", "font/woff"},                {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                  {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},   {".map", "application/json"},
      {".mp3", "audio/mpeg"},                {".wav", "audio/wav"},
  };
  // Given a full path, the last dot may sit in a directory: "/v1.2/README" yields ".2/readme",
  // which matches no entry and falls to the default.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, t] : kTypes) {
    if (e == ext) return t;
  }
  return "application/octet-stream";
}

std::string HTTPDate(time_t t) {
  char buf[64];
  struct tm tm;
  gmtime_r(&t, &tm);
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

void NotFound(ResponseWriter& w) { Error(w, "404 page not found", 404); }

void DirList(ResponseWriter& w, const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      // stat follows links, so a link to a directory gets the slash too; an entry that cannot be
      // read is still listed, without one.
      if (::stat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) name += "/";
      names.push_back(std::move(name));
    }
    ::closedir(d);
  } else {
    Error(w, "Error reading directory", 500);
    return;
  }
  std::sort(names.begin(), names.end());
  w.set("Content-Type", "text/html; charset=utf-8");
  std::string out = "<pre>\n";
  for (const auto& name : names) {
    std::string href = PathEscape(name);
    // A first segment with ":" would read as a scheme.
    if (href.find(':') != std::string::npos && href.find(':') < href.find('/')) href = "./" + href;
    out += "<a href=\"" + HTMLEscape(href) + "\">" + HTMLEscape(name) + "</a>\n";
  }
  out += "</pre>\n";
  w.Write(out);
}

void ServeFile(ResponseWriter& w, const Request& r, const std::string& path, const struct stat& st) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Error(w, "403 Forbidden", 403);
    return;
  }
  const std::string modified = HTTPDate(st.st_mtime);
  const std::string since = r.Headers.Get("If-Modified-Since");
  // Compared as text, not as a date: only the exact string sent earlier as Last-Modified gives a
  // 304, any other value the full file.
  if (!since.empty() && since == modified) {
    w.WriteHeader(304);
    return;
  }
  std::ostringstream buf;
  // The whole file is held in memory before it is written.
  buf << in.rdbuf();
  w.set("Last-Modified", modified);
  w.set("Content-Type", ContentType(path));
  if (r.Method != "HEAD") w.Write(buf.str());
}

}  // namespace

Handler FileServer(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return [root = std::move(root)](ResponseWriter& w, Request& r) {
    // Resolved anew for each request, so a root that is created or relinked later is picked up.
    const std::string realRoot = RealPath(root);
    if (realRoot.empty()) {
      NotFound(w);
      return;
    }
    std::string upath = r.Path;
    if (upath.empty() || upath[0] != '/') upath = "/" + upath;
    // The system calls stop at a NUL and would see a shorter path than the one requested.
    if (upath.find('\0') != std::string::npos) {
      NotFound(w);
      return;
    }
    std::string name = CleanPathLexical(upath);
    // Redirects before looking at the disk, so it applies even where no such file exists.
    if (r.Path.ends_with(kIndexPage)) {
      LocalRedirect(w, r, "./");
      return;
    }
    std::string full = root + name;
    struct stat st;
    if (!Inside(realRoot, full) || ::stat(full.c_str(), &st) != 0) {
      NotFound(w);
      return;
    }
    const std::string& url = r.Path;
    if (S_ISDIR(st.st_mode)) {
      if (url.empty() || url.back() != '/') {
        // "/a/docs" is sent to "docs/", which resolves to "/a/docs/"; without the slash, a
        // listing's relative links would resolve one level too high.
        LocalRedirect(w, r, Base(url) + "/");
        return;
      }
      std::string index = (name.ends_with('/') ? name.substr(0, name.size() - 1) : name) + std::string(kIndexPage);
      std::string indexFull = root + index;
      struct stat ist;
      // Checked again because the index may itself be a link leading out of the root; if it fails,
      // the directory is listed.
      if (Inside(realRoot, indexFull) && ::stat(indexFull.c_str(), &ist) == 0 && !S_ISDIR(ist.st_mode)) {
        ServeFile(w, r, indexFull, ist);
        return;
      }
      w.set("Last-Modified", HTTPDate(st.st_mtime));
      DirList(w, full);
      return;
    }
    if (!url.empty() && url.back() == '/') {
      // "/a/f.txt/" is sent to "../f.txt", which resolves to "/a/f.txt".
      LocalRedirect(w, r, "../" + Base(url));
      return;
    }
    ServeFile(w, r, full, st);
  };
}

}  // namespace gripton_remote_control::controllers::http
