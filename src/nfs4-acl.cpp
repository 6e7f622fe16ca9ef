/*
 * Turns the bytes of an NFSv4 access list attribute into an array of entries and back, and judges
 * whether the list still means the same once a file's owner or group changes. Decoding checks the
 * layout and copies each entry's name into one shared character array, which the entries refer to
 * by offset and length. The judgement replays the list for imagined requesters and compares the
 * content rights they end up with. Encoding reads only the decoded structure, so it may write over
 * the buffer that was decoded.
 */
#include "nfs4-acl.h"

#include <cstring>
#include <string_view>

namespace {

constexpr std::uint32_t CONTENT_RIGHTS =
    NFS4_READ_DATA | NFS4_WRITE_DATA | NFS4_APPEND_DATA | NFS4_EXECUTE;

constexpr std::string_view OWNER_WHO = "OWNER@";
constexpr std::string_view GROUP_WHO = "GROUP@";
constexpr std::string_view EVERYONE_WHO = "EVERYONE@";

std::uint32_t read_word(const unsigned char* bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < NFS4_WORD_SIZE; ++i)
        value = value << 8 | bytes[i];
    return value;
}

// Returns the position just past the word, so that calls can be chained.
unsigned char* write_word(std::uint32_t value, unsigned char* bytes) {
    for (std::size_t i = 0; i < NFS4_WORD_SIZE; ++i)
        bytes[i] = static_cast<unsigned char>(value >> 8 * (NFS4_WORD_SIZE - 1 - i));
    return bytes + NFS4_WORD_SIZE;
}

std::size_t padded(std::size_t size) {
    // Rounds up to whole words: 6 bytes ("OWNER@") become 8, 9 ("EVERYONE@") become 12, and 8 stay
    // 8.
    return (size + NFS4_WORD_SIZE - 1) / NFS4_WORD_SIZE * NFS4_WORD_SIZE;
}

std::string_view who_of(const Nfs4Acl& acl, const Nfs4Ace& ace) {
    return {acl.whos + ace.who_start, ace.who_size};
}

// Who asks for access, as far as a list that names nobody can tell.
struct Requester {
    bool owner;
    bool in_group;
};

bool applies_to(std::string_view who, const Nfs4Ace& ace, Requester requester) {
    if ((ace.flags & NFS4_ACE_INHERIT_ONLY) != 0) return false;
    if (ace.type != NFS4_ACE_ALLOWED && ace.type != NFS4_ACE_DENIED) return false;
    return who == EVERYONE_WHO || (who == OWNER_WHO && requester.owner) ||
           (who == GROUP_WHO && requester.in_group);
}

// The rights to the content that the list grants `requester`: the first
// entry that allows or denies a right decides it.
std::uint32_t content_rights(const Nfs4Acl& acl, Requester requester) {
    std::uint32_t allowed = 0, decided = 0;
    for (std::size_t i = 0; i < acl.count; ++i) {
        const Nfs4Ace& ace = acl.aces[i];
        if (!applies_to(who_of(acl, ace), ace, requester)) continue;
        // Drops rights an earlier entry has settled. If OWNER@ is denied 0x2 and EVERYONE@ is then
        // allowed 0x3, the owner gets 0x3 & ~0x2 = 0x1, while others get 0x3.
        std::uint32_t rights = ace.rights & CONTENT_RIGHTS & ~decided;
        if (ace.type == NFS4_ACE_ALLOWED) allowed |= rights;
        decided |= rights;
    }
    // A right that no applicable entry mentions is missing here, just like a denied one.
    return allowed;
}

bool names_somebody(const Nfs4Acl& acl) {
    for (std::size_t i = 0; i < acl.count; ++i) {
        std::string_view who = who_of(acl, acl.aces[i]);
        if (who != OWNER_WHO && who != GROUP_WHO && who != EVERYONE_WHO) return true;
    }
    return false;
}

} // namespace

bool decode_nfs4_acl(const unsigned char* bytes, std::size_t size, Nfs4Acl* acl) {
    if (size < NFS4_WORD_SIZE || size > ATTRIBUTE_VALUE_SIZE) return false;
    const unsigned char* const end = bytes + size;
    acl->count = read_word(bytes);
    bytes += NFS4_WORD_SIZE;
    // Must come before the loop, as the count indexes `aces`, which has NFS4_ACE_LIMIT elements.
    if (acl->count > NFS4_ACE_LIMIT) return false;
    std::size_t whos_size = 0;
    for (std::size_t i = 0; i < acl->count; ++i) {
        if (static_cast<std::size_t>(end - bytes) < NFS4_ACE_MIN_SIZE) return false;
        Nfs4Ace& ace = acl->aces[i];
        ace.type = read_word(bytes);
        ace.flags = read_word(bytes + NFS4_WORD_SIZE);
        ace.rights = read_word(bytes + 2 * NFS4_WORD_SIZE);
        ace.who_size = read_word(bytes + 3 * NFS4_WORD_SIZE);
        bytes += NFS4_ACE_MIN_SIZE;
        if (ace.type > NFS4_ACE_ALARM ||
            padded(ace.who_size) > static_cast<std::size_t>(end - bytes))
            return false;
        // Names are packed without their padding: "OWNER@" followed by "GROUP@" start at 0 and 6,
        // though each takes 8 bytes in the value.
        ace.who_start = static_cast<std::uint32_t>(whos_size);
        std::memcpy(acl->whos + whos_size, bytes, ace.who_size);
        whos_size += ace.who_size;
        bytes += padded(ace.who_size);
    }
    // Bytes left over after the last entry make the value invalid; `acl` is then already filled
    // in, so callers must heed the result.
    return bytes == end;
}

std::size_t encode_nfs4_acl(const Nfs4Acl& acl, unsigned char* bytes) {
    unsigned char* const start = bytes;
    bytes = write_word(static_cast<std::uint32_t>(acl.count), bytes);
    for (std::size_t i = 0; i < acl.count; ++i) {
        const Nfs4Ace& ace = acl.aces[i];
        bytes = write_word(ace.type, bytes);
        bytes = write_word(ace.flags, bytes);
        bytes = write_word(ace.rights, bytes);
        bytes = write_word(ace.who_size, bytes);
        std::memcpy(bytes, acl.whos + ace.who_start, ace.who_size);
        // Zeroes the padding, which would otherwise keep whatever the buffer held before.
        std::memset(bytes + ace.who_size, 0, padded(ace.who_size) - ace.who_size);
        bytes += padded(ace.who_size);
    }
    return static_cast<std::size_t>(bytes - start);
}

bool nfs4_acl_carries_over(const Nfs4Acl& acl, bool owner_changes, bool group_changes) {
    if (!owner_changes && !group_changes) return true;
    // Has to precede the comparisons: `applies_to` matches no named user or group, so
    // `content_rights` would silently pass over such entries.
    if (names_somebody(acl)) return false;
    const std::uint32_t everybody = content_rights(acl, {false, false});
    if (owner_changes) {
        // The owner may or may not be a member of the group.
        const Requester requesters[] = {{true, true}, {true, false}, {false, true}};
        for (Requester requester : requesters)
            if (content_rights(acl, requester) != everybody) return false;
        return true;
    }
    // Membership of the group must not matter, to the owner or anybody else.
    return content_rights(acl, {false, true}) == everybody &&
           content_rights(acl, {true, true}) == content_rights(acl, {true, false});
}
