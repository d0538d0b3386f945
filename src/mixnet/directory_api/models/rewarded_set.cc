// Readers of the rewarded set and the key-rotation information.
#include "mixnet/directory_api/models/rewarded_set.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "mixnet/directory_api/models/internal/fields.h"

namespace tolvenmark::mixnet::directory_api::models {
namespace {

using common::CodecError;
using common::CodecReader;
using common::JsonError;
using common::JsonRecord;
using common::JsonView;
using common::RecordForm;
namespace in = internal;

// Turns JSON or compact binary bodies into the epoch's role lists and the key-rotation records.
// The role lists and the rotation progress go through JsonRecord and a FieldReader, which address
// a field by its index in the key list. The rotation info is read by hand, because its detail keys
// share the top level with "progress" and their errors have to come out in document order. These
// names serve that reader: a name's position here is also its index in `values` and its case
// number in the switch, so the order can't be changed alone.
constexpr std::array<std::string_view, 4> kDetailKeys = {
    "key_rotation_state", "current_absolute_epoch_id", "current_epoch_start", "epoch_duration"};

// Starts from the object's own error and then moves the offset to the repeated key, so the report
// points at the repeat and not at the object.
JsonError duplicate_at(JsonView object, std::string_view key, std::size_t offset) {
  JsonError e = object.error(JsonError::Kind::kDuplicateField);
  e.field = key;
  e.offset = offset;
  // The place of the repeat is known only as an offset.
  e.line = 0;
  e.column = 0;
  return e;
}

}  // namespace

std::expected<RewardedSetResponse, JsonError> RewardedSetResponse::from_json(JsonView v) {
  auto rec = JsonRecord::open(v,
                              {{"epoch_id"},
                               {"entry_gateways"},
                               {"exit_gateways"},
                               {"layer1"},
                               {"layer2"},
                               {"layer3"},
                               {"standby"}},
                              RecordForm::kObjectOrArray, "struct RewardedSetResponse");
  if (!rec)
    return std::unexpected(std::move(rec.error()));
  in::FieldReader f(*rec);
  auto ids = in::list_of(in::u32);
  // Index 0 is "epoch_id" in the key list above; list and indices must change together. It is the
  // one field that may be absent, and then becomes 0.
  auto epoch = f.defaulted(0, in::u32, 0u);
  auto entry = f.required(1, ids);
  auto exit = f.required(2, ids);
  auto l1 = f.required(3, ids);
  auto l2 = f.required(4, ids);
  auto l3 = f.required(5, ids);
  auto standby = f.required(6, ids);
  // The fields are dereferenced only after finish() has succeeded; a return placed before it could
  // read a value that was never set.
  if (auto done = f.finish(); !done)
    return std::unexpected(std::move(done.error()));
  return RewardedSetResponse{*epoch,         std::move(*entry), std::move(*exit),   std::move(*l1),
                             std::move(*l2), std::move(*l3),    std::move(*standby)};
}

// The binary form is positional: a u32 epoch, which has no default here, then six sequences of
// u32.
common::CodecResult<RewardedSetResponse> RewardedSetResponse::from_codec(CodecReader& r) {
  RewardedSetResponse out;
  auto epoch = r.read_u32();
  if (!epoch)
    return std::unexpected(std::move(epoch.error()));
  out.epoch_id = *epoch;
  // The order of these pointers is the wire order. The six lists share one type, so a swap would
  // still decode but file the ids under the wrong role.
  for (auto* list : {&out.entry_gateways, &out.exit_gateways, &out.layer1, &out.layer2, &out.layer3,
                     &out.standby}) {
    auto ids = common::read_sequence(r, [](CodecReader& rr) { return rr.read_u32(); });
    if (!ids)
      return std::unexpected(std::move(ids.error()));
    *list = std::move(*ids);
  }
  return out;
}

std::expected<KeyRotationProgressInfo, JsonError> KeyRotationProgressInfo::from_json(JsonView v) {
  auto rec = JsonRecord::open(v,
                              {{"current_key_rotation_id"},
                               {"current_rotation_starting_epoch"},
                               {"current_rotation_ending_epoch"}},
                              RecordForm::kObjectOrArray, "struct KeyRotationProgressInfo");
  if (!rec)
    return std::unexpected(std::move(rec.error()));
  in::FieldReader f(*rec);
  auto id = f.required(0, in::u32);
  auto start = f.required(1, in::u32);
  auto end = f.required(2, in::u32);
  if (auto done = f.finish(); !done)
    return std::unexpected(std::move(done.error()));
  return KeyRotationProgressInfo{*id, *start, *end};
}

// Errors surface in a fixed order: a bad "progress" value, its repeat, its absence, then the
// detail keys as they arrive, and absent detail keys last. Keys other than these five are not
// looked at.
std::expected<KeyRotationInfoResponse, JsonError> KeyRotationInfoResponse::from_json(JsonView v) {
  if (!v.is_object())
    return std::unexpected(v.invalid_type("struct KeyRotationInfoResponse"));

  // "progress" is read as soon as it is met and its repeat refused there; the other
  // keys are only looked at once the whole object has been read, as a flattened
  // part is.
  std::optional<KeyRotationProgressInfo> progress;
  if (auto p = v.member("progress")) {
    auto read = KeyRotationProgressInfo::from_json(*p);
    if (!read)
      return std::unexpected(std::move(read.error()));
    progress = *read;
  }
  for (const auto& d : v.duplicate_keys())
    if (d.key == "progress")
      return std::unexpected(duplicate_at(v, "progress", d.offset));
  if (!progress) {
    JsonError e = v.error(JsonError::Kind::kMissingField);
    e.field = "progress";
    return std::unexpected(std::move(e));
  }

  // The detail keys in arrival order: first occurrences are read, repeats refused.
  struct Event {
    // Position in the document, used as the sort key.
    std::size_t offset;
    // Index into kDetailKeys and `values`.
    std::size_t field;
    bool repeat;
  };
  std::vector<Event> events;
  // An empty slot means the key is absent; that is reported only after the loop over the events.
  std::array<std::optional<JsonView>, 4> values;
  for (std::size_t i = 0; i < kDetailKeys.size(); ++i) {
    values[i] = v.member(kDetailKeys[i]);
    if (values[i])
      events.push_back({values[i]->offset(), i, false});
  }
  for (const auto& d : v.duplicate_keys())
    for (std::size_t i = 0; i < kDetailKeys.size(); ++i)
      if (d.key == kDetailKeys[i])
        events.push_back({d.offset, i, true});
  // Equal offsets keep the order of pushing, in which first occurrences precede repeats. With an
  // epoch id at 10, its repeat at 40 and a malformed duration at 60, the loop reads the id, fails
  // at 40 and never reaches 60.
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.offset < b.offset; });

  KeyRotationDetails details;
  for (const Event& e : events) {
    if (e.repeat)
      return std::unexpected(duplicate_at(v, kDetailKeys[e.field], e.offset));
    // The slot is filled here, since an event that is not a repeat is queued only when its key was
    // found.
    JsonView value = *values[e.field];
    std::expected<void, JsonError> ok;
    switch (e.field) {
      case 0: {
        auto s = KeyRotationState::from_json(value);
        if (!s)
          return std::unexpected(std::move(s.error()));
        details.key_rotation_state = *s;
        break;
      }
      case 1: {
        auto n = value.as_u32();
        if (!n)
          return std::unexpected(std::move(n.error()));
        details.current_absolute_epoch_id = *n;
        break;
      }
      case 2: {
        // The strict reader is used, so a text that the lenient one would turn into the Unix epoch
        // is an error here.
        auto t = rfc3339_from_json(value);
        if (!t)
          return std::unexpected(std::move(t.error()));
        details.current_epoch_start = *t;
        break;
      }
      case 3: {
        auto d = Duration::from_json(value);
        if (!d)
          return std::unexpected(std::move(d.error()));
        details.epoch_duration = *d;
        break;
      }
    }
  }
  // Runs last, so a malformed "epoch_duration" is reported ahead of a missing
  // "key_rotation_state". Among several absent keys the first in kDetailKeys is named.
  for (std::size_t i = 0; i < kDetailKeys.size(); ++i) {
    if (!values[i]) {
      JsonError e = v.error(JsonError::Kind::kMissingField);
      e.field = kDetailKeys[i];
      return std::unexpected(std::move(e));
    }
  }
  return KeyRotationInfoResponse{details, *progress};
}

common::CodecResult<KeyRotationInfoResponse> KeyRotationInfoResponse::from_codec(CodecReader& r) {
  auto entries = r.read_length();
  if (!entries)
    return std::unexpected(std::move(entries.error()));
  // An empty map is reported as the JSON reader reports an object without "progress"; with one or
  // more entries the failure is about the keys themselves.
  if (*entries == 0)
    return std::unexpected(CodecError::custom("missing field `progress`"));
  return std::unexpected(CodecError::custom(
      "struct KeyRotationInfoResponse has no binary form: its keys cannot be matched"));
}

}  // namespace tolvenmark::mixnet::directory_api::models
