// A path is composed as text first (link directory or root, then target),
// then, where it starts with \\?\, rebuilt component by component: the
// system follows a relative link from the link's own directory, and
// normalizes every path but a \\?\ one before it looks at a name.
#include "link-path.h"

#include <cwchar>

namespace {

constexpr wchar_t NT_PREFIX[] = L"\\??\\";     // an absolute target as stored
constexpr wchar_t WIN32_PREFIX[] = L"\\\\?\\"; // the same, as CreateFileW takes it
constexpr std::size_t PREFIX_LENGTH = 4;

bool is_separator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

bool starts_with(const wchar_t* text, std::size_t length, const wchar_t* prefix) {
    std::size_t n = std::wcslen(prefix);
    return length >= n && std::wcsncmp(text, prefix, n) == 0;
}

// The length of the root of a \\?\ path: \\?\C:\, \\?\UNC\server\share\ or
// \\?\Volume{...}\, without its last separator; 0 for any other path.
std::size_t root_length(const wchar_t* path) {
    if (!starts_with(path, std::wcslen(path), WIN32_PREFIX)) return 0;
    std::size_t at = PREFIX_LENGTH;
    bool unc = std::wcsncmp(path + at, L"UNC\\", 4) == 0;
    for (int component = unc ? 3 : 1; component > 0; --component) {
        while (path[at] != L'\0' && !is_separator(path[at]))
            ++at;
        if (component > 1 && path[at] != L'\0') ++at;
    }
    return at;
}

// The end of the directory part of `path`, its last separator included.
std::size_t directory_length(const wchar_t* path) {
    std::size_t keep = 0;
    for (std::size_t i = 0; path[i] != L'\0'; ++i)
        if (is_separator(path[i])) keep = i + 1;
    return keep;
}

struct Text {
    wchar_t* at;
    std::size_t size;
    std::size_t used;
};

bool append(Text& text, const wchar_t* part, std::size_t length) {
    if (text.used + length >= text.size) return false;
    std::wmemcpy(text.at + text.used, part, length);
    text.used += length;
    text.at[text.used] = L'\0';
    return true;
}

// Rebuilds the \\?\ path in `text` past its root, component by component:
// "." goes, ".." takes the component before it away, at the root nothing.
void normalize(Text& text) {
    std::size_t root = root_length(text.at);
    if (root == 0) return;
    std::size_t out = root;
    for (std::size_t in = root; in < text.used;) {
        while (in < text.used && is_separator(text.at[in]))
            ++in;
        std::size_t end = in;
        while (end < text.used && !is_separator(text.at[end]))
            ++end;
        std::size_t length = end - in;
        if (length == 2 && text.at[in] == L'.' && text.at[in + 1] == L'.') {
            while (out > root && text.at[out - 1] != L'\\')
                --out;
            if (out > root) --out;
        } else if (length > 0 && !(length == 1 && text.at[in] == L'.')) {
            text.at[out++] = L'\\';
            std::wmemmove(text.at + out, text.at + in, length);
            out += length;
        }
        in = end;
    }
    if (out == root) text.at[out++] = L'\\';
    text.used = out;
    text.at[out] = L'\0';
}

} // namespace

bool resolve_link_target(const wchar_t* link_path, const wchar_t* target, std::size_t target_length,
                         bool relative, wchar_t* out, std::size_t out_size) {
    if (out_size == 0) return false;
    Text text{out, out_size, 0};
    out[0] = L'\0';
    bool fits = true;
    if (!relative && starts_with(target, target_length, NT_PREFIX)) {
        fits = append(text, WIN32_PREFIX, PREFIX_LENGTH) &&
               append(text, target + PREFIX_LENGTH, target_length - PREFIX_LENGTH);
    } else if (relative && target_length > 0 && is_separator(target[0])) {
        fits =
            append(text, link_path, root_length(link_path)) && append(text, target, target_length);
    } else if (relative) {
        fits = append(text, link_path, directory_length(link_path)) &&
               append(text, target, target_length);
    } else {
        fits = append(text, target, target_length);
    }
    if (!fits) return false;
    normalize(text);
    return true;
}
