/*
 * Runs the document commands as a caller would, with base64 text in and either a JSON answer or an
 * error text out, and checks the exact wording and the log lines. PDFs are drawn in memory with
 * cairo, encoded, and passed to commands that work on a blocking pool, while run_task waits for
 * the result. Log capture has to start before the command whose lines it checks. The save tests
 * replace the file dialog with a scripted one and write to a directory of their own. The remaining
 * tests cover the step runner, the JSON key order and the repair of ill-formed UTF-8.
 */
#include "documents/documents.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/base64.h"
#include "common/log.h"
#include "run_task.h"

namespace tolvenmark::documents {
namespace {

namespace fs = std::filesystem;
using common::log::CapturedLines;
using common::log::Level;
using fakes::run_task;

// Cairo delivers the PDF in pieces through this callback, so each one is appended. The out pointer
// is the string in make_pdf, which must outlive the surface.
cairo_status_t append_to_string(void* out, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// A PDF with one page per text; an empty text gives a page with only a
// drawing and no text layer.
std::string make_pdf(const std::vector<std::string>& pages) {
  std::string out;
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(append_to_string, &out, 300, 200);
  cairo_t* cr = cairo_create(surface);
  for (const std::string& text : pages) {
    if (text.empty()) {
      cairo_rectangle(cr, 20, 20, 100, 50);
      cairo_fill(cr);
    } else {
      cairo_select_font_face(cr, "sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
      cairo_set_font_size(cr, 14);
      cairo_move_to(cr, 20, 50);
      cairo_show_text(cr, text.c_str());
    }
    // Ends the current page, so each text, even an empty one, yields exactly one page.
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  // Finishing writes the rest of the file through the callback. Without it the string could lack
  // its closing part when it is returned.
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
  return out;
}

std::string b64(std::string_view bytes) {
  return common::base64_encode(common::as_bytes(bytes));
}

class DocumentCommands : public ::testing::Test {
 protected:
  runtime::BlockingPool pool_{2};
};

TEST_F(DocumentCommands, PdfTextExtractsEveryPageInOrder) {
  CapturedLines log;
  auto text = run_task(pdf_text(pool_, b64(make_pdf({"Hello Tolvenmark", "Second page 42"}))));
  ASSERT_TRUE(text) << text.error();
  const std::string& s = text->get_ref<const std::string&>();
  auto first = s.find("Hello Tolvenmark");
  auto second = s.find("Second page 42");
  ASSERT_NE(first, std::string::npos) << s;
  ASSERT_NE(second, std::string::npos) << s;
  EXPECT_LT(first, second);
  EXPECT_TRUE(
      log.contains(Level::kInfo, fmt::format("[pdf] extracted {} chars of text layer", s.size())));
}

TEST_F(DocumentCommands, PdfWithoutTextLayerIsNoFailure) {
  auto text = run_task(pdf_text(pool_, b64(make_pdf({""}))));
  ASSERT_TRUE(text) << text.error();
  // Finding no other character also covers an empty answer, so page breaks alone are accepted.
  EXPECT_EQ(text->get<std::string>().find_first_not_of(" \n\f"), std::string::npos);
}

TEST_F(DocumentCommands, UnreadablePdfFailsWithTheExtractorsTextAndLogsIt) {
  // An empty string is valid base64 for no bytes, so it gets past decoding and fails in the
  // extractor. The last input is a real PDF cut to 200 bytes, which loses its end.
  for (std::string bytes :
       {std::string("this is no pdf"), std::string(), make_pdf({"cut short"}).substr(0, 200)}) {
    CapturedLines log;
    auto text = run_task(pdf_text(pool_, b64(bytes)));
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().starts_with("not a readable PDF document")) << text.error();
    EXPECT_TRUE(log.contains(Level::kWarn, "[pdf] extraction failed: " + text.error()));
  }
}

TEST_F(DocumentCommands, BadBase64FailsFirstWithTheDecodersText) {
  const std::string good = b64("%PDF-1.4 whatever");
  // The colon is outside the base64 alphabet. The 17 bytes of good encode to 24 characters, and
  // the newline makes 25, no multiple of four. In QR== the R stands for 010001, whose last four
  // bits belong to no byte and should be zero.
  const struct {
    std::string input;
    std::string fault;
  } inputs[] = {
      {"data:application/pdf;base64," + good, "Invalid symbol"},
      {good.substr(0, 8) + "\n" + good.substr(8), "Invalid length"},
      {"QQ=", "Invalid input length"},
      {"QR==", "Invalid last symbol"},
  };
  for (const auto& in : inputs) {
    // All four commands run while this list is built, before the first check. The prefix depends
    // on the command: ocr_scan speaks of an image, the others of a PDF.
    for (const auto& [name, prefix, result] :
         {std::tuple{"pdf_text", "bad pdf data: ", run_task(pdf_text(pool_, in.input))},
          std::tuple{"ocr_scan", "bad image data: ", run_task(ocr_scan(pool_, in.input))},
          std::tuple{"pdf_ocr", "bad pdf data: ", run_task(pdf_ocr(pool_, in.input))},
          std::tuple{"pdf_pages", "bad pdf data: ", run_task(pdf_pages(pool_, in.input))}}) {
      ASSERT_FALSE(result) << name;
      EXPECT_TRUE(result.error().starts_with(prefix)) << name << ": " << result.error();
      // A bare prefix would pass the check above, so something must follow it.
      EXPECT_GT(result.error().size(), std::string_view(prefix).size()) << name;
    }
  }
}

TEST_F(DocumentCommands, RecognitionAlwaysFailsOnTheDesktop) {
  const std::string valid = b64(make_pdf({"x"}));
  struct {
    const char* name;
    // The lambdas capture nothing, so they convert to this plain function pointer and the three
    // commands fit in one table.
    Answer (*call)(runtime::BlockingPool&, const std::string&);
    const char* warning;  // nullptr: no log line
  } cases[] = {
      {"ocr_scan", [](auto& p, const auto& s) { return run_task(ocr_scan(p, s)); },
       "[ocr] recognition failed: ocr-unsupported-platform"},
      {"pdf_ocr", [](auto& p, const auto& s) { return run_task(pdf_ocr(p, s)); },
       "[pdf] render/OCR failed: ocr-unsupported-platform"},
      {"pdf_pages", [](auto& p, const auto& s) { return run_task(pdf_pages(p, s)); }, nullptr},
  };
  for (const auto& c : cases) {
    CapturedLines log;
    EXPECT_EQ(c.call(pool_, valid).error(), "ocr-unsupported-platform") << c.name;
    // Empty input decodes to no bytes and still gets the platform error, not a complaint about its
    // content.
    EXPECT_EQ(c.call(pool_, "").error(), "ocr-unsupported-platform") << c.name;
    if (c.warning)
      EXPECT_TRUE(log.contains(Level::kWarn, c.warning)) << c.name;
    else
      EXPECT_TRUE(log.lines().empty()) << c.name;
  }
}

TEST_F(DocumentCommands, SmartDetectChecksForTheModelFirst) {
  for (std::vector<std::string> texts : {std::vector<std::string>{}, {"call 555-0100"}}) {
    CapturedLines log;
    EXPECT_EQ(run_task(smart_detect(pool_, std::nullopt, texts, {"PHONE"})).error(),
              "smart-guard model not installed");
    // This has to precede the next call, which logs a warning into the same capture.
    EXPECT_TRUE(log.lines().empty());
    ModelPaths model = std::pair{fs::path("/m/model.onnx"), fs::path("/m/tokenizer.json")};
    EXPECT_EQ(run_task(smart_detect(pool_, model, texts, {"PHONE"})).error(),
              "smart-guard feature not built");
    EXPECT_TRUE(log.contains(Level::kWarn,
                             "[detect] semantic scan failed: smart-guard feature "
                             "not built"));
  }
}

TEST_F(DocumentCommands, PhoneOnlyCommandsFailWithFixedTexts) {
  EXPECT_EQ(share_text("a.txt", "hello").error(),
            "share_text is the iOS export path — desktop saves via the browser download");
  // Other arguments must give the same text, which shows that the answer does not depend on them.
  EXPECT_EQ(share_text("", "").error(), share_text("x", "y").error());
  EXPECT_EQ(pick_image("camera").error(), "the native picker is only available on iOS");
  EXPECT_EQ(pick_image("library").error(), pick_image("").error());
}

TEST_F(DocumentCommands, TaskFailuresCarryTheirPrefix) {
  bool task_failed = false;
  auto r = run_task(internal::run_step(
      pool_, "pdf task failed: ",
      []() -> internal::StepResult<Json> { throw std::runtime_error("worker died"); },
      &task_failed));
  EXPECT_EQ(r.error(), "pdf task failed: worker died");
  // The prefix and the flag belong to exceptions thrown by the step. An error the step returns
  // itself passes through unchanged.
  EXPECT_TRUE(task_failed);
  r = run_task(internal::run_step(
      pool_, "pdf task failed: ",
      []() -> internal::StepResult<Json> { return std::unexpected("step said no"); },
      &task_failed));
  EXPECT_EQ(r.error(), "step said no");
  // The flag was still true from the first run, so run_step must also clear it.
  EXPECT_FALSE(task_failed);
}

TEST(DocumentRecords, PagesAndBoxesKeepTheirKeyOrder) {
  // The fractions are sums of powers of two, so they print exactly. Whole coordinates keep their
  // .0 because they are floating-point, unlike the integer seq below.
  PdfPage page{{0x89, 'P', 'N', 'G'}, {{"line one", 0.5, 0.25, 0.125, 1}, {"two", 0, 0, 1, 1}}};
  EXPECT_EQ(to_json(page).dump(),
            R"({"png":"iVBORw==","boxes":[{"text":"line one","x":0.5,"y":0.25,"w":0.125,"h":1.0},)"
            R"({"text":"two","x":0.0,"y":0.0,"w":1.0,"h":1.0}]})");
  EXPECT_EQ(to_json(Entity{"PHONE", "555", 0.5f, 3}).dump(),
            R"({"label":"PHONE","text":"555","score":0.5,"seq":3})");
}

TEST(LossyUtf8, ReplacesEachIllFormedSequence) {
  // One replacement stands for the longest valid beginning of a sequence, or else for a single
  // byte. E2 82 is a good start, so it yields one mark. After ED the byte A0 is not allowed, so
  // ED, A0 and 80 yield one each.
  const struct {
    std::string in, out;
  } cases[] = {
      {"/tmp/plain.png", "/tmp/plain.png"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC3", "\xEF\xBF\xBD"},  // cut short at the end
      {"\xE2\x82"
       "x",
       "\xEF\xBF\xBD"
       "x"},                                                     // truncated three-byte form
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
  };
  for (const auto& c : cases)
    EXPECT_EQ(internal::lossy_utf8(c.in), c.out) << c.in;
}

// Answers the dialog from another thread, as the GTK loop does.
class ScriptedDialog : public SaveDialog {
 public:
  // Left empty, this plays a user who cancels.
  std::optional<fs::path> choice;
  std::vector<std::string> asked;
  void ask(std::string name, std::function<void(std::optional<fs::path>)> done) override {
    asked.push_back(name);
    // The join means done has returned before ask does, so tests can read the dialog's fields
    // without locking.
    std::thread([done = std::move(done), c = choice] { done(c); }).join();
  }
};

class SaveImage : public DocumentCommands {
 protected:
  SaveImage() {
    // The process id and test name keep tests that run at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() /
           ("documents-save-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  ~SaveImage() override { fs::remove_all(dir_); }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
  ScriptedDialog dialog_;
};

TEST_F(SaveImage, WritesTheChosenFileAndAnswersItsPath) {
  dialog_.choice = dir_ / "picture.png";
  // The temporary stream closes at the end of this statement, so the old content is on disk before
  // the save. Being longer than the picture, it would leave a tail if the file were not truncated.
  std::ofstream(*dialog_.choice) << "an older and longer content";
  // The explicit length keeps the zero byte and what follows; without it the string would stop
  // after PNG.
  const std::string picture("\x89PNG\0bytes", 10);
  auto answer = run_task(save_image(pool_, dialog_, b64(picture), "suggested.png"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, Json(dialog_.choice->string()));
  EXPECT_EQ(read(*dialog_.choice), picture);
  EXPECT_EQ(dialog_.asked, std::vector<std::string>{"suggested.png"});

  dialog_.choice = dir_ / "empty.png";
  ASSERT_TRUE(run_task(save_image(pool_, dialog_, "", "empty.png")));
  EXPECT_TRUE(fs::exists(*dialog_.choice));
  EXPECT_EQ(fs::file_size(*dialog_.choice), 0u);
}

TEST_F(SaveImage, CancelWritesNothingAndBadDataOpensNoDialog) {
  auto answer = run_task(save_image(pool_, dialog_, b64("x"), "a.png"));
  ASSERT_TRUE(answer);
  // Cancelling counts as success with a null answer, so callers must tell null from a path.
  EXPECT_TRUE(answer->is_null());
  EXPECT_TRUE(fs::is_empty(dir_));

  auto bad = run_task(save_image(pool_, dialog_, "not base64!", "b.png"));
  EXPECT_TRUE(bad.error().starts_with("bad image data: ")) << bad.error();
  // The count is still one from the cancelled call, so decoding failed before any dialog opened.
  EXPECT_EQ(dialog_.asked.size(), 1u);
}

TEST_F(SaveImage, WriteFailureIsTheSystemsText) {
  // The parent directory does not exist, and saving must report that and not create it.
  dialog_.choice = dir_ / "missing" / "x.png";
  EXPECT_EQ(run_task(save_image(pool_, dialog_, b64("x"), "x.png")).error(),
            "No such file or directory");
  dialog_.choice = dir_;
  EXPECT_EQ(run_task(save_image(pool_, dialog_, b64("x"), "x.png")).error(), "Is a directory");
}

TEST_F(SaveImage, PathThatIsNotUtf8IsAnsweredWithReplacements) {
  // Linux allows the byte FF in a file name, but JSON text must be UTF-8. Only the answer is
  // repaired; the file keeps its raw name, which the last check reads back.
  dialog_.choice = dir_ / "bild\xFF.png";
  auto answer = run_task(save_image(pool_, dialog_, b64("x"), "bild.png"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, Json((dir_ / "bild\xEF\xBF\xBD.png").string()));
  EXPECT_EQ(read(*dialog_.choice), "x");
}

}  // namespace
}  // namespace tolvenmark::documents
