#pragma once
// Offers refused as they arrive. A file or folder name that the name rules
// refuse (core/storage.hpp), a child or empty directory of a folder manifest
// that they refuse, a folder manifest past its bounds (core/limits.hpp) or
// whose entries cannot all be laid out under one root, a size that is no
// number of bytes, and a task id that is already another peer's task can
// never be received, so the offer is not left for the user to answer:
// the offer row ends `Failed` with a code and the reason, the page is told,
// and the peer gets "file_error" with the same code and reason, so that its
// card fails with it too. An acceptance of such an offer is refused.
//
// The checks are pure and take the name rules that hold on every volume;
// the rules of the volume the offer lands on are applied again when it is
// accepted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/storage.hpp"

namespace varrowick::api {

// Codes of the refusals, stored in the row's "error_reason" and sent in the
// "code" of the "file_error".
inline constexpr std::string_view NAME_REFUSED_CODE = "FILE_NAME_REFUSED";
inline constexpr std::string_view MANIFEST_TOO_LARGE_CODE = "MANIFEST_TOO_LARGE";
inline constexpr std::string_view SIZE_REFUSED_CODE = "FILE_SIZE_INVALID";
inline constexpr std::string_view ENTRY_CONFLICT_CODE = "FOLDER_ENTRY_CONFLICT";
inline constexpr std::string_view TASK_CONFLICT_CODE = "TASK_ID_CONFLICT";
inline constexpr std::string_view HELD_FULL_CODE = "UNANSWERED_FOLDERS_FULL";

struct OfferRefusal {
  std::string code;
  std::string reason;  // the rule broken, as the name rules word it

  friend bool operator==(const OfferRefusal&, const OfferRefusal&) = default;
};

// What an acceptance of a refused offer fails with: `error::FileWriteFailed`
// "offer refused: " and the reason.
[[nodiscard]] VarrowickError refusal_error(const OfferRefusal& refusal);

// One of the codes above.
[[nodiscard]] bool is_offer_refusal_code(std::string_view code);

// The refusal of a file offer's payload: the "file_name" (a relative path,
// also the name a folder's card shows) or the "folder_name" of a folder (one
// component) that the name rules refuse (those of a volume with `rules`),
// a name past their length among them; none for anything else.
[[nodiscard]] std::optional<OfferRefusal> offer_name_refusal(const json::Value& payload,
                                                             storage::NameRules rules = storage::NameRules::Posix);

// A size as a peer may state one: a JSON integer from 0 to 2^64 - 1. A
// number past that (2^64 reads as a fraction), a negative or fractional
// number, a text or anything else states none.
[[nodiscard]] std::optional<std::uint64_t> stated_size(const json::Value& value);

// The refusal of a file offer's "file_size" (a file's size, a folder's
// total) that states no size, or that is missing; none for a payload that
// is no object.
[[nodiscard]] std::optional<OfferRefusal> offer_size_refusal(const json::Value& payload);

// The refusal of an offer whose kept form takes `bytes` bytes, more than
// OFFER_STORED_MAX_BYTES (core/limits.hpp): its names are too long to keep.
[[nodiscard]] OfferRefusal offer_too_long_refusal(std::size_t bytes);

// The refusal of an offer whose task id is already a task of another
// device's conversation here.
[[nodiscard]] OfferRefusal task_conflict_refusal(std::string_view task_id);

// The refusal of a folder offer whose manifest finds no room among the
// manifests of unanswered folders (HELD_MANIFEST_*, core/limits.hpp): the
// conversation holds as many as it may, or (`displaced`) another
// conversation's manifest took its place.
[[nodiscard]] OfferRefusal held_manifests_full_refusal(bool displaced);

// A refused offer's "file_name" and "folder_name" as they are stored and
// shown: control and invisible format characters, quotes and backslashes
// written as escapes, so the card and the conversation list show what the
// peer sent rather than what it would read as ("photo\u{202e}gpj.exe"), and
// cut to MAX_QUOTED_NAME_BYTES followed by "..." when longer.
void defuse_offer_names(json::Value& payload);

// The refusal of a folder manifest: more entries or bytes than one manifest
// may hold, or a "path" of "files" or an "empty_dirs" entry that the name
// rules refuse (entries that are not text are skipped here, as the
// acceptance skips them). Of the child entries (the objects of "files"):
// one with a task id but no path, or a "size" that states no size, or a
// task id listed twice, since such a folder could never complete; and the
// layout: a file listed twice (by the name it is saved under), a file
// where another entry needs a folder ("d" and "d/e.txt"), or a folder where
// a file's partial file or its manifest goes ("f" and "f.downloading/x").
[[nodiscard]] std::optional<OfferRefusal> manifest_refusal(const json::Value& manifest,
                                                           storage::NameRules rules = storage::NameRules::Posix);

// The stored form of a folder manifest, {"files": [...], "empty_dirs":
// [...]} ([] for a missing or non-array value); none (logged) when it breaks
// a bound of one folder manifest (FOLDER_MANIFEST_MAX_ENTRIES,
// FOLDER_MANIFEST_MAX_BYTES: core/limits.hpp). The event bridge stores and
// holds manifests in this form; `manifest_refusal` refuses one without it.
[[nodiscard]] std::optional<std::string> stored_manifest_form(const json::Value& manifest);

// What the event bridge holds for a folder whose manifest was refused
// before its offer arrived, and what it reads back from it.
[[nodiscard]] json::Value refused_manifest_marker(const OfferRefusal& refusal);
[[nodiscard]] std::optional<OfferRefusal> read_refused_manifest_marker(const json::Value& held);

}  // namespace varrowick::api
