#pragma once
// Named limits of the core: caps on what a peer or a file may make us read or
// allocate, and (as the session layer grows) the bounds of network waits.
// Every length read from outside is checked against one of these before
// anything is allocated for it.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace varrowick {

// Largest frame payload on any peer connection, in bytes (64 MiB). A reader
// refuses a longer announcement before reading its payload; a writer refuses
// a longer payload before writing a byte.
inline constexpr std::uint32_t MAX_FRAME_LEN = 67'108'864;

// Cap on the first frame of a connection (the handshake frame), in bytes: a
// peer that has not yet said who it is gets no more than this. The frame holds
// one device record, which is ids, addresses and the fingerprint (about 300
// bytes), the name and the nickname, and the avatar text: "custom:" and the
// Base64 of a 32 x 32 JPEG of quality 0.6, which is 2,192 characters for a
// thumbnail of pure noise (1,642 bytes, no chroma subsampling; a photo gives
// far less). That is about 2.6 KiB with short names; the cap leaves room for
// names of many kilobytes and keeps a hostile first frame cheap to read and
// parse on an I/O thread (about a millisecond of CPU at worst, whatever its
// shape: bench/json_readers).
inline constexpr std::uint32_t HANDSHAKE_FRAME_CAP = 65'536;

// Longest profile texts a peer may give us, in bytes of UTF-8: the display
// name and the nickname of a handshake's device record or of a discovery
// announce, and the platform word of an announce. Longer texts are cut at the
// last character boundary within the cap (the device stays reachable and
// recognisable) before they reach the device lists, the events to the page
// or the database. The nickname the page sets for this device gets the same
// cap. Far above any name a person picks (a 42-character CJK nickname is
// 126 bytes), small next to the 1,200 bytes an announce should fit in.
inline constexpr std::size_t MAX_DEVICE_NAME_BYTES = 256;
inline constexpr std::size_t MAX_NICKNAME_BYTES = 256;
inline constexpr std::size_t MAX_PLATFORM_WORD_BYTES = 32;

// Bounds of one folder manifest taken from a peer: entries of "files" plus
// "empty_dirs", and the bytes of its stored form.
inline constexpr std::size_t FOLDER_MANIFEST_MAX_ENTRIES = 100'000;
inline constexpr std::size_t FOLDER_MANIFEST_MAX_BYTES = 16U << 20;

// Longest name a peer may give a received file, in bytes of UTF-8: the
// whole relative path of a single file's offer or of a folder manifest's
// entry (each component has the file system's 255 bytes as well). The
// longest path Linux opens in one call; macOS takes 1,024, Windows 260
// unless long paths are on. The name rules refuse a longer name
// (core/storage.hpp), so an offer that names one is refused as it arrives.
inline constexpr std::size_t MAX_NAME_PATH_BYTES = 4'096;
// A peer's name quoted in a reason, a log line or the card of a refused
// offer is cut to this many bytes (and marked as cut): enough to know the
// name again, never a line of megabytes.
inline constexpr std::size_t MAX_QUOTED_NAME_BYTES = 256;
// Longest task id of a peer's offer, in bytes. Ids are "task_" and a UUID
// (41 bytes); a chunk manifest's header holds 64. An offer with a longer one
// is dropped as it arrives, as one with a malformed message id is.
inline constexpr std::size_t MAX_TASK_ID_BYTES = 64;

// What this device keeps of a peer's offer (a "file" message): these keys,
// each with a value of the type its readers take (texts, a size, a count,
// flags), which are all that the receive, the page and the answers read.
// Every other key is dropped before the offer is stored or shown, and so is
// its thumbnail, which is read once, into the thumbnail cache.
inline constexpr std::array<std::string_view, 7> OFFER_KEPT_KEYS = {
    "file_name", "file_size", "task_id", "folder_name", "is_folder", "file_count", "auto_accept",
};
// Largest thumbnail an offer may carry, decoded, and its data URL's length
// ("data:image/jpeg;base64," and the padded Base64). Offer thumbnails are
// JPEGs of at most 600 pixels a side; one past the cap is not cached.
inline constexpr std::size_t OFFER_THUMBNAIL_MAX_BYTES = 2U << 20;
inline constexpr std::size_t OFFER_THUMBNAIL_MAX_TEXT_BYTES = 23 + (OFFER_THUMBNAIL_MAX_BYTES + 2) / 3 * 4;
// Thumbnails of peers' offers in the thumbnail cache: at most so many bytes
// from one conversation while the program runs, and none once the cache
// holds the second figure in all. An offer past either is shown without
// its picture. An honest offer's thumbnail takes tens of kilobytes, so a
// conversation's bound is about a thousand of them.
inline constexpr std::uint64_t PEER_THUMBNAIL_BYTES_PER_SESSION = std::uint64_t{64} << 20;
inline constexpr std::uint64_t THUMBNAIL_CACHE_BYTES_FOR_PEERS = std::uint64_t{1} << 30;
// Longest payload stored for an offer as it arrives, in bytes of its JSON
// text. The kept keys with a name of MAX_NAME_PATH_BYTES and the thumbnail's
// cache name take about 4.4 KiB; only names full of quotation marks or
// backslashes, which JSON writes as two bytes each, take more. An offer
// whose kept form is longer is refused as one whose names are too long, and
// stored with its names cut.
inline constexpr std::size_t OFFER_STORED_MAX_BYTES = 6'144;
// What one unanswered offer may add to the history: its message row and, for
// a folder, its manifest's row, empty until the folder's manifest comes (the
// conversation's row is shared by all its messages); and in all, with the
// rows' encryption and index entries, at most so many bytes of database:
// 1 MiB per 100 unanswered offers.
inline constexpr std::size_t UNANSWERED_OFFER_ROWS = 2;
inline constexpr std::size_t UNANSWERED_OFFER_DB_BYTES = 10'485;
// The manifest of a folder offer that waits for an answer is held outside
// the history, in files of its own beside it (core/db/held_manifests.hpp),
// and enters the history when the folder is accepted: until then a peer's
// manifests add nothing to the database and nothing to memory. What one
// conversation may hold so, in bytes of the held files and in manifests:
// four folders of FOLDER_MANIFEST_MAX_ENTRIES, or many small ones; and what
// all conversations hold together. A conversation past its own bounds has
// its newest folder refused; one that finds the whole store full takes the
// room of the oldest manifest of the conversation holding the most, unless
// that is its own, so that devices that fill the store never lock a
// newcomer's folder out.
inline constexpr std::uint64_t HELD_MANIFEST_BYTES_PER_SESSION = std::uint64_t{64} << 20;
inline constexpr std::size_t HELD_MANIFESTS_PER_SESSION = 256;
inline constexpr std::uint64_t HELD_MANIFEST_BYTES = std::uint64_t{512} << 20;
inline constexpr std::size_t HELD_MANIFESTS = 4'096;

// Cap on every frame of a session stream (message envelopes, system messages,
// PAUSE, RESUME, MANIFEST_APPLIED, PING, PONG), in bytes. The longest is the
// system message that carries a folder manifest: its files and empty
// directories as a manifest's stored form holds them, with the envelope and
// the offer's fields around them (1 MiB covers those many times over).
// Writers refuse a longer frame before writing it, so the session stays up.
inline constexpr std::uint32_t SESSION_FRAME_CAP = FOLDER_MANIFEST_MAX_BYTES + 1'048'576;
// Session frames longer than this are taken only for the message types that
// need the room: offers (their thumbnail) and the system messages that carry
// a folder manifest or a list of tasks. Every other message is far shorter
// (a text at most 20,000 bytes).
inline constexpr std::size_t SESSION_SHORT_FRAME_CAP = 65'536;
// A message that came in a frame past SESSION_SHORT_FRAME_CAP (an offer with
// its thumbnail, a folder manifest) joins the session layer's dispatch road
// only while fewer than this many messages wait on it. The road's own bound
// counts messages, and 256 offers at their cap would hold 700 MiB there;
// its reader then waits, and the peer is slowed through TCP. Short messages
// (texts, answers) never wait for it, nor behind more than these.
inline constexpr std::size_t SESSION_DISPATCH_LONG_DEPTH = 8;
// Cap on the frame of an offer: its thumbnail at the cap and room for the
// rest (names at their bound, even escaped, are a few kilobytes).
inline constexpr std::size_t OFFER_FRAME_CAP = OFFER_THUMBNAIL_MAX_TEXT_BYTES + SESSION_SHORT_FRAME_CAP;
// Session frames longer than this are interpreted (parsed) on the blocking
// pool, shorter ones on the I/O thread that read them: parsing this many bytes
// takes about a millisecond at worst, parsing the cap half a second.
inline constexpr std::size_t SESSION_INLINE_PARSE_MAX = 65'536;

// Deepest nesting of arrays and objects that the JSON reader accepts. Deeper
// documents are refused so that code walking or writing a parsed value
// (recursively) cannot run out of stack.
inline constexpr std::size_t MAX_JSON_DEPTH = 128;
// The memory a JSON text's built value may take, estimated from the text
// before anything is built: the floor plus so many bytes per byte of text, at
// most the ceiling. A legal folder manifest takes five to six bytes per byte
// of its text (each entry an object of three members and two strings), up to
// about nine and a half when every name is one letter; a text of bare zeros
// would take sixteen, of empty strings, arrays or objects twenty-four to
// thirty-two, and is refused. The ceiling holds the largest folder manifest
// message.
inline constexpr std::size_t JSON_VALUE_BYTES_FLOOR = 65'536;
inline constexpr std::size_t JSON_VALUE_BYTES_PER_TEXT_BYTE = 12;
inline constexpr std::size_t MAX_JSON_VALUE_BYTES = std::size_t{160} << 20;
// Longest string or key that the JSON reader accepts, in bytes. The longest
// text a record carries is a picture as a data URL (an offer's thumbnail,
// whose picture the thumbnail cache keeps up to 2 MiB: 2.7 MiB of Base64).
inline constexpr std::size_t MAX_JSON_STRING_BYTES = 8U << 20;

// One attempt of an outgoing dial (TCP connect and TLS handshake together):
// from the local address that last reached the peer, through the default
// route, and from each local interface address in turn.
inline constexpr std::chrono::seconds DIAL_CACHED_BIND_TIMEOUT{5};
inline constexpr std::chrono::seconds DIAL_DEFAULT_ROUTE_TIMEOUT{5};
inline constexpr std::chrono::seconds DIAL_INTERFACE_TIMEOUT{3};

// Inbound connections: the TLS accept, and then the first frame (the peer's
// handshake) must each arrive within these bounds; the dialling side waits as
// long for the peer's handshake reply. A peer that opens a connection and says
// nothing is dropped instead of holding a task and a socket forever.
inline constexpr std::chrono::seconds TLS_ACCEPT_TIMEOUT{10};
inline constexpr std::chrono::seconds HANDSHAKE_READ_TIMEOUT{10};
// A new inbound connection must send its first TLS bytes within this; a
// silent socket is closed long before the TLS accept's own bound runs out.
inline constexpr std::chrono::seconds FIRST_TLS_BYTES_TIMEOUT{3};
// Inbound connections that have not yet sent their first frame: at most this
// many from one address that has no live session here, at most the second
// figure from an address that has one (a peer dials up to a pool's slots at
// once: 12 by default), and at most the third in all from strangers. One
// address alone cannot fill the listener, and strangers that fill it never
// lock out a device with a session. A stranger that finds the listener full
// takes the place of the least advanced connection of the address that holds
// the most, when that address holds at least two more than its own, or one
// more and that connection has stood at its step (accepted, TLS begun, TLS
// done) for the grace below: so a newcomer gets in however many addresses
// hold the rest, and a flood of many addresses cannot push it out again. An
// honest handshake takes 10 to 40 ms. Other connections are closed as soon
// as they are accepted.
inline constexpr std::size_t MAX_UNIDENTIFIED_PER_ADDRESS = 6;
inline constexpr std::size_t MAX_UNIDENTIFIED_PER_SESSION_ADDRESS = 32;
inline constexpr std::size_t MAX_UNIDENTIFIED_CONNECTIONS = 256;
inline constexpr std::chrono::milliseconds UNIDENTIFIED_STALL_GRACE{1'000};
// Warnings a peer can repeat at will (frames that do not decode on a
// session, refused frames on its worker slots, messages the event bridge
// drops): the first of a burst is written at once, the rest counted, and
// at most one line an interval for each session's loop says how many.
inline constexpr std::chrono::seconds REPEATED_WARNING_INTERVAL{1};

// After a failed accept the loop pauses, starting here and doubling up to the
// maximum (a descriptor shortage would otherwise spin it); the error line is
// written at most once per interval, with a count of the ones left out.
inline constexpr std::chrono::milliseconds ACCEPT_BACKOFF_INITIAL{100};
inline constexpr std::chrono::milliseconds ACCEPT_BACKOFF_MAX{1'000};
inline constexpr std::chrono::seconds ACCEPT_LOG_INTERVAL{1};

// Inbound worker-slot connections parked until the service claims them: one
// that nobody claims is closed after the TTL, and a device keeps at most this
// many parked per session (a new one closes the oldest).
inline constexpr std::chrono::seconds PARKED_STREAM_TTL{60};
inline constexpr std::size_t MAX_PARKED_STREAMS_PER_SESSION = 16;

// Worker-slot connections one device may hold here: per session id that its
// worker handshakes name, and in all. A device's pool grows to
// big_file_workers + max_concurrent_files - 1 slots: 12 with the default
// settings, 23 with the largest (8 + 16 - 1); the room above is for redials
// whose old connection this side has not yet found dead. A device fills
// slots of two sessions: its own pool's, and the reverse slots it dials for
// this device's sends. The slots this device dials back at a peer's request
// count toward that peer's bounds as well. One more is closed at once.
inline constexpr std::size_t MAX_WORKER_SLOTS_PER_SESSION = 32;
inline constexpr std::size_t MAX_WORKER_SLOTS_PER_DEVICE = 64;

// Sessions held at once over one certificate and with one address, beside
// the session a device replaces when it connects again. A device has one
// certificate and one session; a second is room for a device whose id
// changed while its old session has not ended yet. Several devices behind
// one address are rare on a LAN (instances on one host). Registration past
// either bound is refused.
inline constexpr std::size_t MAX_SESSIONS_PER_CERTIFICATE = 2;
inline constexpr std::size_t MAX_SESSIONS_PER_ADDRESS = 8;

// Session heartbeat: a PING every interval; a peer silent for longer than the
// dead time-out (measured on the monotonic clock) ends the session. The
// active pair applies while a session's heartbeat flag is set.
inline constexpr std::chrono::milliseconds IDLE_HEARTBEAT_INTERVAL_MS{30'000};
inline constexpr std::chrono::milliseconds IDLE_HEARTBEAT_DEAD_TIMEOUT_MS{60'000};
inline constexpr std::chrono::milliseconds ACTIVE_HEARTBEAT_INTERVAL_MS{3'000};
inline constexpr std::chrono::milliseconds ACTIVE_HEARTBEAT_DEAD_TIMEOUT_MS{8'000};

// Longest one frame write on a session stream may take once it holds the
// stream (messages, system messages, control frames, PING and PONG). A peer
// that stops reading fills the socket buffers and would otherwise hold the
// session's writer forever; on expiry the session ends. Generous next to what
// any session frame needs on a LAN, short next to the idle dead time-out.
inline constexpr std::chrono::seconds SESSION_WRITE_TIMEOUT{20};

// Worker-slot file protocol: every frame a slot sender writes or reads for
// one file (also the closing EndFile after a cancellation).
inline constexpr std::chrono::seconds FRAME_IO_TIMEOUT{60};
// The one extra read for a chunk acknowledgement that missed its deadline.
inline constexpr std::chrono::seconds ACK_DRAIN_TIMEOUT{5};
// Answer to the POOL_PING that proves a slot's stream before a file.
inline constexpr std::chrono::seconds PRE_SEND_PING_TIMEOUT{2};
// Cap on the receiver's short answers on a worker slot (chunk acks, POOL_PONG):
// 15 and 9 bytes, with room for a longer future record.
inline constexpr std::uint32_t SLOT_REPLY_FRAME_CAP = 4'096;
// How long a sender that asked the peer to dial worker slots back waits for
// them to arrive.
inline constexpr std::chrono::seconds REVERSE_SLOT_WAIT{15};

}  // namespace varrowick
