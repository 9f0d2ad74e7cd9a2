// The library's own freetds.conf. db-lib 1.3 takes a connection's encryption, its trusted
// authorities, its host-name check and its time-outs only from a configuration-file section
// (a login record carries none of them per connection, and dbsetlogintime / dbsettime are
// process-wide), and it picks the section by the server name given to dbopen. So each distinct
// target and setting gets a section of its own in a private file that db-lib is pointed at
// once; a call names its section to dbopen.
//
// The file is rewritten whole under a temporary name and renamed over the old one, so a dbopen
// running meanwhile on another thread reads either version; a section is removed only while
// no opening holds it. The file never holds a password.
#include "exec/exec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

// Sections kept for targets no call uses at the moment; the least recently used go first.
constexpr size_t kUnusedSectionsKept = 64;
// db-lib reads a configuration line into 256 bytes; a section header holds the host and a suffix.
constexpr size_t kHostMax = 200;
// A CA file the library copies (a certificate bundle of the system store is about 200 KB).
constexpr long kCaFileMax = 4L << 20;

struct section {
  std::string name;
  std::string ca_copy;  // the private copy it names, or empty
  int users = 0;        // openings holding it now
  uint64_t last_use = 0;
};

std::mutex g_conf_mu;
std::string g_dir;
std::string g_path;
std::map<std::string, section> g_sections;        // body -> section
std::map<std::string, std::string> g_ca_copies;  // CA file content -> private copy
uint64_t g_uses = 0;
unsigned g_next_id = 1;
unsigned g_next_ca = 1;

pid_t g_owner = 0;  // the process that made the directory

// Removes the private directory when the library is unloaded or the process ends; a child the
// process forked leaves it to its parent, which still uses it.
struct conf_dir_cleanup {
  ~conf_dir_cleanup() { zk_tds_config_remove(); }
} g_cleanup;

// A value db-lib reads back unchanged: it cuts a value at ';' or '#', folds blanks and ends a
// section name at ']'.
bool plain_value(const char* v, size_t max) {
  const size_t n = strlen(v);
  if (n == 0 || n > max) return false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(v); *p; ++p) {
    if (*p <= ' ' || *p >= 0x7f || strchr(";#=[]\\\"'", *p)) return false;
  }
  return true;
}

bool write_whole(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".new";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      unlink(tmp.c_str());
      return false;
    }
    at += size_t(n);
  }
  if (close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool read_small_file(const char* path, std::string* out) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kCaFileMax) {
    close(fd);
    errno = EINVAL;
    return false;
  }
  out->clear();
  char buf[8192];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buf, size_t(n));
  }
  close(fd);
  return true;
}

std::string file_text_locked() {
  std::string text = "; written by zelk core: one section per target and connection setting\n";
  std::map<std::string, const std::string*> by_name;  // a stable order for the reader
  for (const auto& [body, s] : g_sections) by_name.emplace(s.name, &body);
  for (const auto& [name, body] : by_name) text += "[" + name + "]\n" + *body;
  return text;
}

// Drops sections nobody holds beyond the ones kept, and the CA copies no section names.
void prune_locked() {
  size_t unused = 0;
  for (const auto& [body, s] : g_sections) unused += s.users == 0;
  while (unused > kUnusedSectionsKept) {
    auto oldest = g_sections.end();
    for (auto it = g_sections.begin(); it != g_sections.end(); ++it) {
      if (it->second.users == 0 && (oldest == g_sections.end() ||
                                    it->second.last_use < oldest->second.last_use)) {
        oldest = it;
      }
    }
    g_sections.erase(oldest);
    --unused;
  }
  for (auto it = g_ca_copies.begin(); it != g_ca_copies.end();) {
    bool named = false;
    for (const auto& [body, s] : g_sections) named = named || s.ca_copy == it->second;
    if (named) {
      ++it;
    } else {
      unlink(it->second.c_str());
      it = g_ca_copies.erase(it);
    }
  }
}

// The private copy of a CA file, one per distinct content: the path written into the
// configuration is plain whatever the caller's path looks like, and a file replaced later gets
// a new copy on the next opening.
const std::string* ca_copy_locked(const char* path) {
  std::string content;
  if (!read_small_file(path, &content)) {
    zk_seterr("cannot read the CA file %s (%s)", path, strerror(errno));
    return nullptr;
  }
  auto it = g_ca_copies.find(content);
  if (it != g_ca_copies.end()) return &it->second;
  const std::string copy = g_dir + "/ca" + std::to_string(g_next_ca++) + ".pem";
  if (!write_whole(copy, content)) {
    zk_seterr("cannot write %s (%s)", copy.c_str(), strerror(errno));
    return nullptr;
  }
  return &g_ca_copies.emplace(std::move(content), copy).first->second;
}

std::string private_dir_parent() {
  const char* tmp = getenv("TMPDIR");
  if (tmp && tmp[0] == '/' && plain_value(tmp, 200)) return tmp;
  return "/tmp";
}

}  // namespace

int zk_tds_config_init() {
  std::lock_guard<std::mutex> g(g_conf_mu);
  if (!g_path.empty()) return 0;
  std::string dir = private_dir_parent() + "/zelk-core-XXXXXX";
  if (!mkdtemp(dir.data())) {  // 0700
    zk_seterr("cannot make the private configuration directory (%s)", strerror(errno));
    return -1;
  }
  const std::string path = dir + "/freetds.conf";
  g_dir = dir;
  g_path = path;
  g_owner = getpid();
  if (!write_whole(g_path, file_text_locked())) {
    zk_seterr("cannot write %s (%s)", g_path.c_str(), strerror(errno));
    rmdir(g_dir.c_str());
    g_dir.clear();
    g_path.clear();
    return -1;
  }
  // db-lib keeps the pointer it is given.
  static std::string s_kept;
  s_kept = g_path;
  dbsetifile(s_kept.data());
  return 0;
}

bool zk_host_usable(const char* host) { return plain_value(host, kHostMax); }

int zk_tds_section_acquire(const zk_tds_target* t, char* name, size_t cap) {
  if (!zk_host_usable(t->host)) {
    zk_seterr("host name '%s' cannot be used (blanks, control characters and ;#=[]\\\"' are "
              "refused, at most %zu bytes)",
              t->host, kHostMax);
    return -1;
  }
  std::lock_guard<std::mutex> g(g_conf_mu);
  if (g_path.empty()) {
    zk_seterr("the connection configuration is not ready");
    return -1;
  }
  char line[128];
  std::string body = "\thost = " + std::string(t->host) + "\n";
  snprintf(line, sizeof line, "\tport = %d\n\ttds version = 7.4\n", t->port);
  body += line;
  const std::string* ca = nullptr;
  if (t->encrypt) {
    body += "\tencryption = require\n";
    // Without a CA file db-lib checks nothing: that is the opt-out.
    if (!t->trust_server_certificate) {
      if (strcmp(t->ca_file, "system") == 0) {
        body += "\tca file = system\n";
      } else {
        ca = ca_copy_locked(t->ca_file);
        if (!ca) return -1;
        body += "\tca file = " + *ca + "\n";
      }
      body += t->check_host_name ? "\tcheck certificate hostname = yes\n"
                                 : "\tcheck certificate hostname = no\n";
    }
  } else {
    body += "\tencryption = request\n";
  }
  // One second: db-lib then reports each silent second of a login to the error handler, which
  // holds the call's own login time-out (zk_login_wait_answer) and sees a cancel at once.
  snprintf(line, sizeof line, "\tconnect timeout = 1\n\ttimeout = %d\n", t->query_timeout_s);
  body += line;

  auto it = g_sections.find(body);
  if (it == g_sections.end()) {
    section s;
    // db-lib also sends the section's name as the login's server name: it begins with the host.
    s.name = std::string(t->host) + ".zelk" + std::to_string(g_next_id++);
    s.ca_copy = ca ? *ca : std::string();
    it = g_sections.emplace(body, std::move(s)).first;
    it->second.users = 1;  // not pruned by the rewrite that adds it
    prune_locked();
    if (!write_whole(g_path, file_text_locked())) {
      zk_seterr("cannot write %s (%s)", g_path.c_str(), strerror(errno));
      g_sections.erase(it);
      return -1;
    }
  } else {
    ++it->second.users;
  }
  it->second.last_use = ++g_uses;
  if (it->second.name.size() >= cap) {
    --it->second.users;
    zk_seterr("section name too long");
    return -1;
  }
  memcpy(name, it->second.name.c_str(), it->second.name.size() + 1);
  return 0;
}

void zk_tds_section_release(const char* name) {
  std::lock_guard<std::mutex> g(g_conf_mu);
  for (auto& [body, s] : g_sections) {
    if (s.name == name) {
      if (s.users > 0) --s.users;
      return;
    }
  }
}

size_t zk_tds_section_count() {
  std::lock_guard<std::mutex> g(g_conf_mu);
  return g_sections.size();
}

void zk_tds_config_remove() {
  std::lock_guard<std::mutex> g(g_conf_mu);
  if (g_dir.empty() || getpid() != g_owner) return;
  for (const auto& [content, path] : g_ca_copies) unlink(path.c_str());
  unlink(g_path.c_str());
  rmdir(g_dir.c_str());
}

std::string zk_tds_config_path() {
  std::lock_guard<std::mutex> g(g_conf_mu);
  return g_path;
}
