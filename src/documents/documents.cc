// The document commands: decode on the calling task, do the long work on the
// blocking pool, and hand failures to the page as plain texts.
#include "documents/documents.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <system_error>

#include "common/base64.h"
#include "common/log.h"

namespace tolvenmark::documents {

namespace asio = boost::asio;
using internal::StepResult;

namespace {

// Serves the page's document commands: each coroutine decodes its base64 or checks its model,
// packs the input into a step, and awaits that step on the blocking pool through one shared
// runner. A step reports failure as a value, while an exception is turned into text with the
// command's own prefix, and a flag tells the two apart so that commands which log warn only about
// the first. Saving a picture also waits for a dialog between decoding and writing. Recognition,
// page rendering and entity detection end in fixed failure texts here.
Answer fail(std::string text) {
  return std::unexpected(std::move(text));
}

// Counts the bytes that are not continuation bytes (10xxxxxx): "é" is C3 A9, and only C3 counts,
// giving 1. The text is not validated.
std::size_t utf8_chars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    n += (c & 0xC0) != 0x80;
  return n;
}

// Decodes the page's base64; the failure is `prefix` and the decoder's text.
std::expected<common::Bytes, std::string> decode(std::string_view text, std::string_view prefix) {
  auto bytes = common::base64_decode(text);
  if (!bytes)
    return std::unexpected(std::string(prefix) + std::string(common::message(bytes.error())));
  return std::move(*bytes);
}

StepResult<Json> unsupported_step() {
  return std::unexpected(std::string(kOcrUnsupported));
}

// The recognition steps of a build that has them; absent on the desktop.
StepResult<Json> recognise_picture(const common::Bytes&) {
  return unsupported_step();
}
StepResult<Json> recognise_pdf(const common::Bytes&) {
  return unsupported_step();
}
StepResult<Json> render_pages(const common::Bytes&) {
  return unsupported_step();
}
StepResult<Json> detect_entities(const ModelPaths&,
                                 const std::vector<std::string>&,
                                 const std::vector<std::string>&) {
  return std::unexpected(std::string(kSmartNotBuilt));
}

// Creates the file or empties an existing one, then writes all the bytes; success is a JSON null.
// The mode 0666 is narrowed by the process umask.
StepResult<Json> write_file(const std::filesystem::path& path, const common::Bytes& bytes) {
  // Reads errno when called, so it must run before any other call that could change errno.
  auto system_error = [] { return std::unexpected(std::generic_category().message(errno)); };
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0)
    return system_error();
  std::size_t written = 0;
  while (written < bytes.size()) {
    // write may accept fewer bytes than asked, so the loop goes on from the count reached so far.
    ssize_t r = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (r < 0) {
      // A signal arrived before anything was written, so the same range is tried again.
      if (errno == EINTR)
        continue;
      // The text is taken before close, which could overwrite errno.
      auto e = system_error();
      ::close(fd);
      return e;
    }
    written += static_cast<std::size_t>(r);
  }
  // Some file systems report a delayed write error only at close, so its result decides success
  // too.
  if (::close(fd) != 0)
    return system_error();
  return Json(nullptr);
}

using Chosen = std::optional<std::filesystem::path>;

// Waits for the dialog without holding a worker; the answer resumes the task
// on its own executor, whichever thread the dialog answers on.
asio::awaitable<Chosen> ask_dialog(SaveDialog& dialog, std::string name) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(Chosen)>(
      [&dialog, name = std::move(name)](auto handler) mutable {
        using Handler = decltype(handler);
        // Taken before the handler is moved away. The guard counts as outstanding work, so the
        // executor's context does not run dry while only the dialog is pending.
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        // The handler can only be moved; holding it through a shared pointer keeps the dialog's
        // callback copyable.
        auto slot = std::make_shared<std::optional<Handler>>(std::move(handler));
        auto once = std::make_shared<std::atomic<bool>>(false);
        dialog.ask(std::move(name), [slot, once, work](Chosen chosen) mutable {
          // The handler may be completed only once, so a second answer is dropped. The exchange is
          // atomic because answers may come from different threads.
          if (once->exchange(true))
            return;
          auto ex = work.get_executor();
          // Posting, rather than calling the handler here, keeps the task from resuming inside the
          // dialog's own call, even when the dialog answers before ask returns.
          asio::post(ex, [slot, chosen = std::move(chosen)]() mutable {
            std::move (**slot)(std::move(chosen));
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace

namespace internal {

// Awaits the step on the pool and folds an exception into the result, so callers handle a single
// failure path. The flag is true only for a thrown failure, not for an error that the step
// returned. It is written through a pointer across the wait, so the caller's variable must live
// until the task ends.
asio::awaitable<StepResult<Json>> run_step(runtime::BlockingPool& pool,
                                           std::string_view prefix,
                                           std::function<StepResult<Json>()> step,
                                           bool* task_failed) {
  StepResult<Json> result;
  *task_failed = false;
  try {
    result = co_await pool.run(std::move(step));
  } catch (const std::exception& e) {
    *task_failed = true;
    result = std::unexpected(std::string(prefix) + e.what());
  } catch (...) {
    *task_failed = true;
    result = std::unexpected(std::string(prefix) + "unknown failure");
  }
  co_return result;
}

std::string lossy_utf8(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t need = 0;
    // The second byte's range is narrowed for some leads: E0 and F0 raise the lower bound to shut
    // out overlong forms, ED lowers the upper one to shut out surrogates, and F4 stops at
    // U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c == 0xE0) {
      need = 2, lo = 0xA0;
    } else if (c >= 0xE1 && c <= 0xEF) {
      need = 2, hi = c == 0xED ? 0x9F : 0xBF;
    } else if (c == 0xF0) {
      need = 3, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      need = 3;
    } else if (c == 0xF4) {
      need = 3, hi = 0x8F;
    } else {
      // The byte cannot begin a sequence: a stray continuation byte, C0, C1, or F5 and above. Each
      // one gives its own replacement.
      out += kReplacement;
      ++i;
      continue;
    }
    // The longest valid prefix of the sequence counts as one fault.
    std::size_t j = i + 1;
    std::size_t k = 0;
    for (; k < need && j < s.size(); ++k, ++j) {
      const unsigned char d = static_cast<unsigned char>(s[j]);
      if (d < (k == 0 ? lo : 0x80) || d > (k == 0 ? hi : 0xBF))
        break;
    }
    if (k == need)
      out.append(s.substr(i, need + 1));
    else
      out += kReplacement;
    // j stands on the first byte not consumed, which is then read as a new start. For E2 82 41,
    // the loop stops at 41 with k = 1 of 2, one replacement is written, and 41 comes out as "A".
    i = j;
  }
  return out;
}

}  // namespace internal

Json to_json(const TextBox& box) {
  Json j = Json::object();
  j["text"] = box.text;
  j["x"] = box.x;
  j["y"] = box.y;
  j["w"] = box.w;
  j["h"] = box.h;
  return j;
}

Json to_json(const PdfPage& page) {
  Json j = Json::object();
  // JSON strings hold text, so the picture's raw bytes travel as base64.
  j["png"] = common::base64_encode(page.png);
  Json boxes = Json::array();
  for (const TextBox& b : page.boxes)
    boxes.push_back(to_json(b));
  j["boxes"] = std::move(boxes);
  return j;
}

Json to_json(const Entity& entity) {
  Json j = Json::object();
  j["label"] = entity.label;
  j["text"] = entity.text;
  j["score"] = entity.score;
  j["seq"] = entity.seq;
  return j;
}

asio::awaitable<Answer> pdf_text(runtime::BlockingPool& pool, std::string image) {
  auto bytes = decode(image, "bad pdf data: ");
  // Frees the encoded text now, as the coroutine frame would otherwise hold it beside the decoded
  // bytes until the task ends.
  image.clear();
  image.shrink_to_fit();
  if (!bytes)
    co_return fail(std::move(bytes.error()));
  // The step owns the decoded bytes, so it does not depend on this frame while it runs on a pool
  // thread.
  std::function<StepResult<Json>()> step = [pdf = std::move(*bytes)]() -> StepResult<Json> {
    auto text = extract_pdf_text(pdf);
    if (!text)
      return std::unexpected(std::move(text.error()));
    return Json(std::move(*text));
  };
  bool task_failed = false;
  auto text = co_await internal::run_step(pool, "pdf task failed: ", std::move(step), &task_failed);
  if (!text) {
    if (!task_failed)
      common::log::warn("[pdf] extraction failed: {}", text.error());
    co_return fail(std::move(text.error()));
  }
  // The step built this value from the extracted text, so reading it as a string holds. Only its
  // length is logged, not the document's content.
  common::log::info("[pdf] extracted {} chars of text layer",
                    utf8_chars(text->get_ref<const std::string&>()));
  co_return std::move(*text);
}

asio::awaitable<Answer> ocr_scan(runtime::BlockingPool& pool, std::string image) {
  auto bytes = decode(image, "bad image data: ");
  if (!bytes)
    co_return fail(std::move(bytes.error()));
  // recognise_picture returns the unsupported text, so a well-formed picture ends in the warning
  // below, while bad base64 has already failed with the decoder's text.
  std::function<StepResult<Json>()> step = [picture = std::move(*bytes)] {
    return recognise_picture(picture);
  };
  bool task_failed = false;
  auto boxes =
      co_await internal::run_step(pool, "ocr task failed: ", std::move(step), &task_failed);
  if (!boxes) {
    if (!task_failed)
      common::log::warn("[ocr] recognition failed: {}", boxes.error());
    co_return fail(std::move(boxes.error()));
  }
  co_return std::move(*boxes);
}

asio::awaitable<Answer> pdf_ocr(runtime::BlockingPool& pool, std::string image) {
  auto bytes = decode(image, "bad pdf data: ");
  if (!bytes)
    co_return fail(std::move(bytes.error()));
  std::function<StepResult<Json>()> step = [pdf = std::move(*bytes)] { return recognise_pdf(pdf); };
  bool task_failed = false;
  auto text =
      co_await internal::run_step(pool, "pdf-ocr task failed: ", std::move(step), &task_failed);
  if (!text) {
    if (!task_failed)
      common::log::warn("[pdf] render/OCR failed: {}", text.error());
    co_return fail(std::move(text.error()));
  }
  co_return std::move(*text);
}

// A failed step goes back to the page without a log entry, unlike in pdf_ocr, so the task flag is
// not read.
asio::awaitable<Answer> pdf_pages(runtime::BlockingPool& pool, std::string image) {
  auto bytes = decode(image, "bad pdf data: ");
  if (!bytes)
    co_return fail(std::move(bytes.error()));
  std::function<StepResult<Json>()> step = [pdf = std::move(*bytes)] { return render_pages(pdf); };
  bool task_failed = false;
  auto pages =
      co_await internal::run_step(pool, "pdf-pages task failed: ", std::move(step), &task_failed);
  if (!pages)
    co_return fail(std::move(pages.error()));
  co_return std::move(*pages);
}

asio::awaitable<Answer> smart_detect(runtime::BlockingPool& pool,
                                     ModelPaths model,
                                     std::vector<std::string> texts,
                                     std::vector<std::string> labels) {
  // Checked before anything is queued, so a missing model costs no pool work.
  if (!model)
    co_return fail(std::string(kSmartModelMissing));
  std::function<StepResult<Json>()> step = [model = std::move(model), texts = std::move(texts),
                                            labels = std::move(labels)] {
    return detect_entities(model, texts, labels);
  };
  bool task_failed = false;
  auto found =
      co_await internal::run_step(pool, "detect task failed: ", std::move(step), &task_failed);
  if (!found) {
    if (!task_failed)
      common::log::warn("[detect] semantic scan failed: {}", found.error());
    co_return fail(std::move(found.error()));
  }
  co_return std::move(*found);
}

asio::awaitable<Answer> save_image(runtime::BlockingPool& pool,
                                   SaveDialog& dialog,
                                   std::string data,
                                   std::string filename) {
  auto bytes = decode(data, "bad image data: ");
  data.clear();
  data.shrink_to_fit();
  if (!bytes)
    co_return fail(std::move(bytes.error()));
  // The dialog is held by reference during the wait, so it must outlive this task.
  Chosen chosen = co_await ask_dialog(dialog, std::move(filename));
  // No chosen path means nothing is written; the answer is a successful null rather than a
  // failure.
  if (!chosen)
    co_return Json(nullptr);
  // The path is copied, not moved, because the answer below still needs it.
  std::function<StepResult<Json>()> step = [path = *chosen, picture = std::move(*bytes)] {
    return write_file(path, picture);
  };
  bool task_failed = false;
  auto written =
      co_await internal::run_step(pool, "save task failed: ", std::move(step), &task_failed);
  if (!written)
    co_return fail(std::move(written.error()));
  // A native path may hold bytes that are not valid UTF-8, which the JSON library refuses to
  // serialise by default.
  co_return Json(internal::lossy_utf8(chosen->native()));
}

Answer share_text(std::string_view, std::string_view) {
  return fail(std::string(kShareTextDesktop));
}

Answer pick_image(std::string_view) {
  return fail(std::string(kPickImageDesktop));
}

}  // namespace tolvenmark::documents
