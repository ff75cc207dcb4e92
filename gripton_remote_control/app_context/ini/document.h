// The settings file as an INI document kept with its order and comments, so a
// rewrite changes only the keys it sets.
//
// Dialect: "[name]" opens a section; "[parent.child]" is a sub-section whose
// missing keys are looked up in its parent (and the parent's parent);
// "[DEFAULT]" is the part before the first section. Lines starting with "#" or
// ";" are comments. "key = value" (or "key: value").
// Values are trimmed; a value starting with "`" runs to the last "`", one
// starting with `"""` and more to the last `"""` (both may span lines and hold
// "#" and ";"); in other values the first "#" or ";" starts a comment, a final "\"
// continues the value on the next line and quotes around the whole value are
// removed. "%(key)s" is replaced by that key's value from the same section or
// the part before the first section.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace gripton_remote_control::app_context::ini {

struct Key {
  std::string name;
  std::string value;                  // as read: quotes removed, references not expanded
  std::vector<std::string> comments;  // comment lines above the key
  std::string inline_comment;         // the "#..." or ";..." after the value, if any
  // Set by the program (Set), not read from the file: the value is meant as
  // written, so it must also read back so with references expanded.
  bool literal = false;
};

struct Section {
  std::string name;  // empty for the part before the first section
  std::vector<std::string> comments;
  std::vector<Key> keys;

  const Key* Find(std::string_view key) const;
  Key* Find(std::string_view key);
};

// References nest at most this deep; deeper (or circular) ones stay as written.
inline constexpr int kMaxInterpolationDepth = 99;
// An expansion that grows beyond this many bytes stops expanding.
inline constexpr size_t kMaxInterpolatedSize = 1 << 20;

class Document {
 public:
  Document();

  static std::expected<Document, platform::Error> Parse(std::string_view text);
  static std::expected<Document, platform::Error> Load(const std::filesystem::path& path);

  // The whole document: sections in their order, "=" aligned per section, a
  // blank line between sections, comments kept. Fails, naming the key, when a
  // value (or a name) has no written form that reads back unchanged.
  std::expected<std::string, platform::Error> Serialize() const;
  // Replaces the file atomically with Serialize() (see atomic_file.h); when
  // that fails the file is left as it was.
  platform::Error Save(const std::filesystem::path& path) const;

  const Section* FindSection(std::string_view name) const;
  // The section, created at the end of the document when missing.
  Section& GetOrAddSection(std::string_view name);

  // The value of `key` as the section sees it: its own key, else the nearest
  // ancestor's; references expanded. nullopt when the section or key is missing.
  std::optional<std::string> Get(std::string_view section, std::string_view key) const;

  // Sets `key` for the section: the section's own key when it has one; else
  // the nearest ancestor's key of that name when one exists (the section sees
  // that key); else a new key of the section. The section is created when
  // missing.
  void Set(std::string_view section, std::string_view key, std::string value);

  const std::vector<Section>& sections() const { return sections_; }

 private:
  Section* FindSectionMutable(std::string_view name);
  // The key `name` for the section, looking through the ancestors.
  const Key* Lookup(std::string_view section, std::string_view name) const;
  std::string Expand(std::string_view section, std::string value) const;

  std::vector<Section> sections_;        // sections_[0] is the part before the first section
  std::vector<std::string> trailing_;    // comments after the last key
};

// How a value is written so that it reads back unchanged; nullopt when no
// form does (a CR before a line break, which the reader takes as the break).
std::optional<std::string> QuoteValue(std::string_view value);

}  // namespace gripton_remote_control::app_context::ini
