// Where a Windows symbolic link leads, as the system itself resolves it:
// the path to open next, from the path the link was opened by and the
// target its reparse data holds. Pure code, built and tested on every
// platform.
#pragma once

#include <cstddef>

// Writes into `out` (room for `out_size` characters, the NUL included) the
// path a link opened as `link_path` leads to, its target being the
// `target_length` characters at `target`:
// - an absolute target, as the system stores it (\??\C:\...), becomes the
//   path CreateFileW opens as it is (\\?\C:\...);
// - a target relative to the volume's root (\data\x) goes under the root of
//   `link_path` (\\?\C:\, \\?\UNC\server\share\), or stays as it is where
//   `link_path` is relative to the working directory;
// - any other relative target goes on from the directory of `link_path`.
// A path that starts with \\?\ is one the system does not normalize: "."
// and ".." are taken out here, as the system takes them out of any other
// path, never climbing above the volume's root; "/" counts as "\".
// False when the path does not fit.
bool resolve_link_target(const wchar_t* link_path, const wchar_t* target, std::size_t target_length,
                         bool relative, wchar_t* out, std::size_t out_size);
