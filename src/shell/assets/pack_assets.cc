// Build-time packer: compresses the page's files with brotli into blobs the
// program embeds, stores identical files once, and records the SHA-256 of
// every inline script of index.html and of the shell's own injected script.
//
//   tolvenmark_pack_assets <web dir> <shell script> <out dir> <file>...
//
// Writes <out dir>/assets_table.cc, assets_blobs.cc and blob_<n>.br.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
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

std::string brotli(const std::string& in) {
  size_t out_size = BrotliEncoderMaxCompressedSize(in.size());
  if (out_size == 0)
    out_size = in.size() + 1024;
  std::string out(out_size, '\0');
  // The top quality is slow on the multi-megabyte vendor files; build time
  // is a budget, so those get a slightly lower one.
  const int quality = in.size() < (1u << 20) ? BROTLI_MAX_QUALITY : 9;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <web dir> <shell script> <out dir> <file>...\n", argv[0]);
    return 2;
  }
  fs::path web = argv[1];
  fs::path shell_script = argv[2];
  fs::path out_dir = argv[3];
  fs::create_directories(out_dir);

  std::vector<std::string> files;
  for (int i = 4; i < argc; ++i)
    files.push_back(fs::relative(argv[i], web).generic_string());
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());

  std::map<std::string, int> blob_of_content;  // raw content → blob index
  std::vector<std::pair<std::string, int>> entries;
  std::vector<size_t> blob_raw_size;
  std::vector<std::string> index_hashes;
  for (const auto& rel : files) {
    std::string content = read_file(web / rel);
    if (rel == "index.html") {
      for (const auto& s : inline_scripts(content))
        index_hashes.push_back(sha256_source(s));
    }
    auto [it, fresh] = blob_of_content.emplace(content, static_cast<int>(blob_raw_size.size()));
    if (fresh) {
      write_file(out_dir / ("blob_" + std::to_string(it->second) + ".br"), brotli(content));
      blob_raw_size.push_back(content.size());
    }
    entries.emplace_back("/" + rel, it->second);
  }

  std::string shell_js = read_file(shell_script);

  // The blobs enter the program through .incbin; the digests below make this
  // file change (and so recompile) whenever a blob does.
  std::ostringstream s;
  s << "// Generated by tolvenmark_pack_assets; do not edit.\n";
  for (size_t i = 0; i < blob_raw_size.size(); ++i) {
    std::string br = read_file(out_dir / ("blob_" + std::to_string(i) + ".br"));
    s << "// blob " << i << " " << sha256_source(br) << "\n";
  }
  s << "__asm__(\n  \".section .rodata\\n\"\n";
  for (size_t i = 0; i < blob_raw_size.size(); ++i) {
    std::string n = "tolvenmark_blob_" + std::to_string(i);
    s << "  \".global " << n << "\\n.global " << n << "_end\\n.balign 16\\n"
      << n << ":\\n.incbin \\\"" << (out_dir / ("blob_" + std::to_string(i) + ".br")).string()
      << "\\\"\\n"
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
  return 0;
}
