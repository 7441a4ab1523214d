// Names and paths inside the Hugging Face cache layout, shared by the direct
// lookups and the hub client. Anything that comes from outside (a revision,
// the content of a refs/ file, a commit id or ETag sent by a server) passes
// these checks before it becomes part of a path, so no path built here can
// leave the cache root.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace yqe_mcp_embed_core::cache {

// A single path component: non-empty, no "/", "\", ".." or NUL.
bool is_plain_name(std::string_view s);

// A relative path of plain components joined by "/" (a revision such as
// "refs/pr/1" or a file in a subfolder): no empty, "." or ".." component,
// no "\" and no NUL.
bool is_relative_path(std::string_view s);

// The same with "\" allowed: on POSIX it is an ordinary character, so such a
// path still cannot leave the folder it is joined to. A refs/ file may carry
// one in its name ("a\b" names refs/a\b).
bool stays_below(std::string_view s);

std::filesystem::path repo_dir(const std::filesystem::path& root, std::string_view model_id);

// The commit id recorded in refs/<revision>, when the revision stays below
// refs/ and that file exists, is readable and holds a plain name.
std::optional<std::string> read_ref(const std::filesystem::path& repo, std::string_view revision);

// True when p exists, symbolic links followed (a dangling link is missing).
bool exists_followed(const std::filesystem::path& p);

}  // namespace yqe_mcp_embed_core::cache
