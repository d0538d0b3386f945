// Build-time packer: compresses the page's files with brotli into blobs the
// program embeds, stores identical files once, and records the SHA-256 of
// every inline script of index.html and of the shell's own injected script.
//
//   tolvenmark_pack_assets <web dir> <shell script> <out dir>
//       [--card-domain <domain>] [--server-address <address>] [--vendor <manifest>]...
//       [--] <file>...
//
// A vendor manifest lists "<served path> <file under the manifest's
// node_modules>" per line, so npm files enter the table without being
// committed. Compressed bodies are kept by content digest in <out dir>/cache
// and reused while a file's bytes are unchanged, so a page edit repacks in
// moments. Writes <out dir>/assets_table.cc, assets_blobs.cc, pack_time.txt.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "pack_assets: cannot read %s\n", p.c_str());
    std::exit(1);
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& data) {
  // Only rewrite on change so dependants are not rebuilt needlessly.
  if (fs::exists(p)) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str() == data)
      return;
  }
  std::ofstream out(p, std::ios::binary);
  out << data;
  if (!out) {
    std::fprintf(stderr, "pack_assets: cannot write %s\n", p.c_str());
    std::exit(1);
  }
}

std::string sha256_source(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

std::string hex_digest(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool already_compressed(const std::string& path) {
  return path.ends_with(".woff2") || path.ends_with(".gz") || path.ends_with(".png") ||
         path.ends_with(".jpg");
}

std::string brotli(const std::string& in, bool compressed_input) {
  size_t out_size = BrotliEncoderMaxCompressedSize(in.size());
  if (out_size == 0)
    out_size = in.size() + 1024;
  std::string out(out_size, '\0');
  // The top quality is slow on the multi-megabyte vendor files; build time
  // is a budget, so those get a slightly lower one.
  // Already-compressed input gains next to nothing from the top quality.
  const int quality =
      compressed_input ? 5 : (in.size() < (1u << 20) ? BROTLI_MAX_QUALITY : 9);
  if (!BrotliEncoderCompress(quality, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    std::fprintf(stderr, "pack_assets: brotli failed\n");
    std::exit(1);
  }
  out.resize(out_size);
  return out;
}

std::string lower(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Texts of the <script> elements without a src attribute, in document order.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  std::string low = lower(html);
  size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    size_t tag_end = low.find('>', pos);
    if (tag_end == std::string::npos)
      break;
    std::string tag = low.substr(pos, tag_end - pos);
    size_t close = low.find("</script", tag_end);
    if (close == std::string::npos)
      break;
    bool has_src = tag.find(" src=") != std::string::npos || tag.find(" src ") != std::string::npos;
    if (!has_src)
      out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close + 8;
  }
  return out;
}

std::string c_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n\"\n\"";
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// One served file: its table path and where its bytes come from.
struct Source {
  std::string path;
  fs::path file;
};

std::vector<Source> read_manifest(const fs::path& manifest) {
  std::vector<Source> out;
  std::istringstream in(read_file(manifest));
  const fs::path modules = manifest.parent_path() / "node_modules";
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string served, from;
    if (!(words >> served) || served.starts_with('#'))
      continue;
    if (!(words >> from) || !served.starts_with('/')) {
      std::fprintf(stderr, "pack_assets: %s: bad line: %s\n", manifest.c_str(), line.c_str());
      std::exit(1);
    }
    out.push_back({served, modules / from});
  }
  return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
}

// A domain name only: anything else in the setting would end up in script.
bool plain_domain(const std::string& d) {
  return std::all_of(d.begin(), d.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
}

// A mix-network address ("identity.encryption@gateway"): nothing that could
// leave a script string.
bool plain_address(const std::string& a) {
  return std::all_of(a.begin(), a.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '@';
  });
}

}  // namespace

int main(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: %s <web dir> <shell script> <out dir> [--card-domain <d>] [--server-address <a>] "
                 "[--vendor <manifest>]... [--] <file>...\n",
                 argv[0]);
    return 2;
  }
  fs::path web = argv[1];
  fs::path shell_script = argv[2];
  fs::path out_dir = argv[3];
  const fs::path cache_dir = out_dir / "cache";
  fs::create_directories(cache_dir);

  std::string card_domain;
  std::string server_address;
  std::vector<Source> sources;
  for (int i = 4; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--card-domain" && i + 1 < argc) {
      card_domain = argv[++i];
    } else if (a == "--server-address" && i + 1 < argc) {
      server_address = argv[++i];
    } else if (a == "--vendor" && i + 1 < argc) {
      for (auto& s : read_manifest(argv[++i]))
        sources.push_back(std::move(s));
    } else if (a == "--") {
      continue;
    } else {
      sources.push_back({"/" + fs::relative(a, web).generic_string(), a});
    }
  }
  // Host names compare without case; the page compares parsed (lower-case) hosts.
  card_domain = lower(card_domain);
  if (!plain_domain(card_domain)) {
    std::fprintf(stderr, "pack_assets: the card domain must be a plain host name\n");
    return 1;
  }
  if (!plain_address(server_address)) {
    std::fprintf(stderr, "pack_assets: the server address must be base58 text with '.' and '@'\n");
    return 1;
  }
  std::sort(sources.begin(), sources.end(),
            [](const Source& a, const Source& b) { return a.path < b.path; });
  for (size_t i = 1; i < sources.size(); ++i) {
    if (sources[i].path == sources[i - 1].path && sources[i].file != sources[i - 1].file) {
      std::fprintf(stderr, "pack_assets: %s comes from two files\n", sources[i].path.c_str());
      return 1;
    }
  }
  sources.erase(std::unique(sources.begin(), sources.end(),
                            [](const Source& a, const Source& b) { return a.path == b.path; }),
                sources.end());

  std::map<std::string, int> blob_of_digest;  // content digest → blob index
  std::vector<std::string> blob_digest;
  std::vector<size_t> blob_raw_size;
  std::vector<std::pair<std::string, int>> entries;
  std::vector<std::string> index_hashes;
  struct Job {
    std::string content;
    fs::path cached;
    bool compressed_input;
  };
  std::vector<Job> jobs;  // bodies not in the cache yet
  for (const auto& src : sources) {
    std::string content = read_file(src.file);
    if (src.path == "/index.html") {
      replace_all(content, "__TOLVENMARK_CARD_DOMAIN__", card_domain);
      replace_all(content, "__TOLVENMARK_SERVER_ADDRESS__", server_address);
      for (const auto& s : inline_scripts(content))
        index_hashes.push_back(sha256_source(s));
    }
    const std::string digest = hex_digest(content);
    auto [it, fresh] = blob_of_digest.emplace(digest, static_cast<int>(blob_digest.size()));
    if (fresh) {
      const fs::path cached = cache_dir / (digest + ".br");
      blob_digest.push_back(digest);
      blob_raw_size.push_back(content.size());
      if (!fs::exists(cached))
        jobs.push_back({std::move(content), cached, already_compressed(src.path)});
    }
    entries.emplace_back(src.path, it->second);
  }
  // New bodies compress in parallel, each written under a temporary name
  // first so an interrupted build never leaves half a body in the cache.
  {
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i; (i = next.fetch_add(1)) < jobs.size();) {
        const Job& job = jobs[i];
        fs::path part = job.cached;
        part.replace_extension(".part");
        write_file(part, brotli(job.content, job.compressed_input));
        fs::rename(part, job.cached);
      }
    };
    const size_t n = std::min<size_t>(jobs.size(), std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::thread> threads;
    for (size_t t = 1; t < n; ++t)
      threads.emplace_back(work);
    work();
    for (auto& t : threads)
      t.join();
  }
  const size_t fresh_bodies = jobs.size();
  // Bodies no file uses any more leave the cache.
  for (const auto& f : fs::directory_iterator(cache_dir)) {
    const std::string stem = f.path().stem().string();
    if (!blob_of_digest.contains(stem))
      fs::remove(f.path());
  }

  std::string shell_js = read_file(shell_script);

  // The blobs enter the program through .incbin; their names are their
  // digests, so this file changes (and recompiles) whenever a blob does.
  std::ostringstream s;
  s << "// Generated by tolvenmark_pack_assets; do not edit.\n";
  s << "__asm__(\n  \".section .rodata\\n\"\n";
  for (size_t i = 0; i < blob_digest.size(); ++i) {
    std::string n = "tolvenmark_blob_" + std::to_string(i);
    s << "  \".global " << n << "\\n.global " << n << "_end\\n.balign 16\\n"
      << n << ":\\n.incbin \\\"" << (cache_dir / (blob_digest[i] + ".br")).string() << "\\\"\\n"
      << n << "_end:\\n\"\n";
  }
  s << "  \".previous\\n\");\n";
  write_file(out_dir / "assets_blobs.cc", s.str());
  std::ostringstream c;
  c << "// Generated by tolvenmark_pack_assets from web/; do not edit.\n"
       "#include \"shell/assets.h\"\n\n"
       "extern \"C\" {\n";
  for (size_t i = 0; i < blob_raw_size.size(); ++i) {
    c << "extern const unsigned char tolvenmark_blob_" << i << "[];\n"
      << "extern const unsigned char tolvenmark_blob_" << i << "_end[];\n";
  }
  c << "}\n\nnamespace tolvenmark::shell {\nnamespace {\n\n";
  c << "const AssetBody kBodies[] = {\n";
  for (size_t i = 0; i < blob_raw_size.size(); ++i) {
    c << "    {tolvenmark_blob_" << i << ", tolvenmark_blob_" << i << "_end, " << blob_raw_size[i]
      << "u},\n";
  }
  if (blob_raw_size.empty())
    c << "    {nullptr, nullptr, 0},\n";
  c << "};\n\nconst AssetEntry kEntries[] = {\n";
  for (const auto& [path, blob] : entries) {
    c << "    {" << c_string(path) << ", &kBodies[" << blob << "]},\n";
  }
  c << "};\n\nconst std::string_view kIndexHashes[] = {\n";
  for (const auto& h : index_hashes)
    c << "    " << c_string(h) << ",\n";
  if (index_hashes.empty())
    c << "    \"\",\n";
  c << "};\n\nconst std::string_view kShellHashes[] = {" << c_string(sha256_source(shell_js))
    << "};\n\n}  // namespace\n\n"
    << "const EmbeddedAssets& embedded_assets() {\n"
    << "  static const EmbeddedAssets assets{\n"
    << "      std::span<const AssetEntry>(kEntries, " << entries.size() << "),\n"
    << "      std::span<const std::string_view>(kIndexHashes, " << index_hashes.size() << "),\n"
    << "      std::span<const std::string_view>(kShellHashes, 1),\n"
    << "      " << c_string(shell_js) << "};\n"
    << "  return assets;\n}\n\n}  // namespace tolvenmark::shell\n";
  write_file(out_dir / "assets_table.cc", c.str());

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char line[160];
  std::snprintf(line, sizeof line, "%.1f s for %zu files, %zu bodies compressed anew\n", seconds,
                entries.size(), fresh_bodies);
  write_file(out_dir / "pack_time.txt", line);
  std::printf("pack_assets: %s", line);
  return 0;
}
