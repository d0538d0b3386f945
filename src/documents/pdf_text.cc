// PDF text extraction with poppler. Poppler reports its parse faults through
// one process-wide hook; they are gathered per thread, so a failing document
// is described by its own faults even while others are read beside it.
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <climits>
#include <memory>
#include <mutex>

#include "common/log.h"
#include "documents/documents.h"

namespace tolvenmark::documents {
namespace {

thread_local std::string* t_faults = nullptr;

void collect_fault(const std::string& message, void*) {
  if (t_faults != nullptr)
    *t_faults = message;
  common::log::debug("[pdf] poppler: {}", message);
}

void install_fault_hook() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(collect_fault, nullptr); });
}

// Keeps the last fault poppler reports on this thread while alive: the one
// it gave up on.
class FaultScope {
 public:
  FaultScope() { t_faults = &last_; }
  ~FaultScope() { t_faults = nullptr; }
  const std::string& last() const { return last_; }

 private:
  std::string last_;
};

}  // namespace

std::expected<std::string, std::string> extract_pdf_text(std::span<const std::uint8_t> pdf) {
  if (pdf.size() > static_cast<std::size_t>(INT_MAX))
    return std::unexpected(std::string("PDF document too large to read"));
  install_fault_hook();
  FaultScope faults;
  // Poppler reads the bytes in place; they outlive the document.
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(
      reinterpret_cast<const char*>(pdf.data()), static_cast<int>(pdf.size())));
  if (!doc) {
    std::string text = "not a readable PDF document";
    if (!faults.last().empty())
      text += ": " + faults.last();
    return std::unexpected(std::move(text));
  }
  if (doc->is_locked())
    return std::unexpected(std::string("the PDF document is password protected"));

  std::string out;
  const int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (i > 0)
      out.push_back('\n');
    if (!page)
      continue;
    poppler::byte_array utf8 = page->text().to_utf8();
    out.append(utf8.data(), utf8.size());
  }
  return out;
}

}  // namespace tolvenmark::documents
