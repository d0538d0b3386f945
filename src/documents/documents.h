// The page's document commands: PDF text, the save-file dialog, and the
// recognition, detection and phone-only commands that this desktop build
// answers with fixed failures. None of them touches the network.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/runtime.h"

namespace tolvenmark::documents {

using Json = nlohmann::ordered_json;
using Answer = std::expected<Json, std::string>;

inline constexpr std::string_view kOcrUnsupported = "ocr-unsupported-platform";
inline constexpr std::string_view kSmartModelMissing = "smart-guard model not installed";
inline constexpr std::string_view kSmartNotBuilt = "smart-guard feature not built";
inline constexpr std::string_view kShareTextDesktop =
    "share_text is the iOS export path — desktop saves via the browser download";
inline constexpr std::string_view kPickImageDesktop = "the native picker is only available on iOS";

// One recognised line; the box in fractions of the picture, from its top-left.
struct TextBox {
  std::string text;
  double x = 0, y = 0, w = 0, h = 0;
};
// One rendered page before it is sent.
struct PdfPage {
  std::vector<std::uint8_t> png;
  std::vector<TextBox> boxes;
};
struct Entity {
  std::string label;
  std::string text;
  float score = 0;
  std::uint64_t seq = 0;
};

Json to_json(const TextBox& box);
// {"png": base64 of the PNG, "boxes": [...]}
Json to_json(const PdfPage& page);
Json to_json(const Entity& entity);

// The text layer of every page, pages joined by a line break, or the
// extractor's description of why the bytes are not a readable PDF.
std::expected<std::string, std::string> extract_pdf_text(std::span<const std::uint8_t> pdf);

// The model and tokenizer files of the entity detector (smart_paths), when
// both are installed.
using ModelPaths = std::optional<std::pair<std::filesystem::path, std::filesystem::path>>;

// The native save-file dialog. `done` runs exactly once, on any thread, with
// the chosen path, or nothing when the user cancelled.
class SaveDialog {
 public:
  virtual ~SaveDialog() = default;
  virtual void ask(std::string suggested_name,
                   std::function<void(std::optional<std::filesystem::path>)> done) = 0;
};

// Page commands. Arguments arrive checked by the command surface; "image" and
// "data" are strict standard base64.
boost::asio::awaitable<Answer> pdf_text(runtime::BlockingPool& pool, std::string image);
boost::asio::awaitable<Answer> ocr_scan(runtime::BlockingPool& pool, std::string image);
boost::asio::awaitable<Answer> pdf_ocr(runtime::BlockingPool& pool, std::string image);
boost::asio::awaitable<Answer> pdf_pages(runtime::BlockingPool& pool, std::string image);
boost::asio::awaitable<Answer> smart_detect(runtime::BlockingPool& pool,
                                            ModelPaths model,
                                            std::vector<std::string> texts,
                                            std::vector<std::string> labels);
// The path written, or null when the dialog was cancelled.
boost::asio::awaitable<Answer> save_image(runtime::BlockingPool& pool,
                                          SaveDialog& dialog,
                                          std::string data,
                                          std::string filename);
Answer share_text(std::string_view filename, std::string_view text);
Answer pick_image(std::string_view source);

namespace internal {

template <typename T>
using StepResult = std::expected<T, std::string>;

// Runs `step` on the pool. A step that threw becomes `prefix` + its text,
// with `task_failed` set, so the caller tells it from the step's own failure.
boost::asio::awaitable<StepResult<Json>> run_step(runtime::BlockingPool& pool,
                                                  std::string_view prefix,
                                                  std::function<StepResult<Json>()> step,
                                                  bool* task_failed);

// UTF-8 of a path's bytes, each ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace internal

}  // namespace tolvenmark::documents
