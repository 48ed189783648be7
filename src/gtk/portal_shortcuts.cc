/*
 * Translates between the program's shortcuts and the GlobalShortcuts portal's data, and keeps a
 * refused dialog on disk. On the way out, shortcut_list() packs names with the text from
 * preferred_trigger(); on the way back, bound_triggers() extracts descriptions by id, and
 * trigger_keys() turns one such description into a shortcut. The functions share no state in
 * memory; the refusal outlasts a run as a file.
 */
#include "gtk/portal_shortcuts.h"

#include <unistd.h>

#include <cctype>
#include <system_error>

#include "shell/diag.h"
#include "shell/files.h"

namespace orvel::gtk::portal {

std::string preferred_trigger(const shell::Shortcut& shortcut) {
  std::string out;
  if (shortcut.modifiers & shell::kControl) out += "CTRL+";
  if (shortcut.modifiers & shell::kAlt) out += "ALT+";
  if (shortcut.modifiers & shell::kShift) out += "SHIFT+";
  if (shortcut.modifiers & shell::kSuper) out += "LOGO+";
  // Key names are the keysyms': lower-case letters, digits as they are.
  out += static_cast<char>(std::tolower(static_cast<unsigned char>(shortcut.key)));
  return out;
}

GVariant* shortcut_list(const std::vector<Named>& names) {
  GVariantBuilder list;
  // With the full type given here, an empty `names` still ends as a valid empty array.
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
  for (const Named& named : names) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&properties, "{sv}", "description",
                          g_variant_new_string(named.description.c_str()));
    g_variant_builder_add(&properties, "{sv}", "preferred_trigger",
                          g_variant_new_string(preferred_trigger(named.keys).c_str()));
    // Adding the inner builder also ends it, so each name starts a fresh one.
    g_variant_builder_add(&list, "(sa{sv})", named.name.c_str(), &properties);
  }
  return g_variant_builder_end(&list);
}

std::map<std::string, std::string> bound_triggers(GVariant* shortcuts) {
  std::map<std::string, std::string> out;
  // Null or another type yields an empty map, the same result as nothing bound.
  if (!shortcuts || !g_variant_is_of_type(shortcuts, G_VARIANT_TYPE("a(sa{sv})"))) return out;
  GVariantIter iter;
  g_variant_iter_init(&iter, shortcuts);
  const char* id = nullptr;
  GVariant* properties = nullptr;
  // "&s" borrows the id from the variant, while "@a{sv}" hands over a reference that must be
  // released each round.
  while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
    const char* trigger = nullptr;
    if (g_variant_lookup(properties, "trigger_description", "&s", &trigger) && trigger && *trigger)
      out[id] = trigger;
    g_variant_unref(properties);
  }
  return out;
}

std::optional<shell::Shortcut> trigger_keys(std::string_view description) {
  // Each word (split at spaces and commas) that reads as a combination; the first one wins.
  std::size_t start = 0;
  while (start < description.size()) {
    std::size_t end = description.find_first_of(" ,", start);
    if (end == std::string_view::npos) end = description.size();
    std::string word(description.substr(start, end - start));
    // May land one past the end after the last word; the loop condition stops there.
    start = end + 1;
    if (word.empty()) continue;
    // GTK's accelerator names: "<Control><Alt>d" becomes "Control+Alt+d".
    std::string plain;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (word[i] == '<') {
        const std::size_t close = word.find('>', i);
        // An unclosed '<' drops the rest of the word.
        if (close == std::string::npos) break;
        plain += word.substr(i + 1, close - i - 1) + "+";
        i = close;
      } else {
        plain += word[i];
      }
    }
    // Names the shell's parser does not know: GTK's Primary is Control, KDE's Meta the logo key.
    std::string normal;
    std::size_t from = 0;
    // With `<=`, a trailing '+' still yields an empty last part, so "Ctrl+" stays "Ctrl+" for the
    // parser to judge.
    while (from <= plain.size()) {
      std::size_t plus = plain.find('+', from);
      std::string part = plain.substr(from, plus == std::string::npos ? plus : plus - from);
      std::string lower = part;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // "Primary+Alt+d" becomes "Ctrl+Alt+d" and "Meta+X" becomes "Super+X"; other parts keep
      // their spelling and case.
      if (lower == "primary") part = "Ctrl";
      if (lower == "meta" || lower == "logo") part = "Super";
      normal += part;
      if (plus == std::string::npos) break;
      normal += '+';
      from = plus + 1;
    }
    // Requiring a modifier keeps an ordinary word of the sentence from passing as the shortcut,
    // even if the parser accepts it.
    if (auto keys = shell::parse_shortcut(normal); keys && keys->modifiers) return keys;
  }
  return std::nullopt;
}

std::string action_command(const std::filesystem::path& program, std::string_view names) {
  const std::string path = program.string();
  // An empty path is not plain, so it becomes '' and keeps its place as a word.
  const bool plain = !path.empty() && path.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789/._-+") == std::string::npos;
  std::string quoted;
  if (plain) {
    quoted = path;
  } else {
    quoted = "'";
    // A single quote cannot be escaped inside single quotes: close, add an escaped one, reopen.
    // The path /opt/it's becomes '/opt/it'\''s'.
    for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
  }
  return quoted + " --action " + std::string(names);
}

bool refusal_remembered(const std::filesystem::path& file) {
  std::error_code ec;
  // Existence alone counts, not the contents. With `ec`, a failed check reads as no refusal
  // instead of throwing.
  return !file.empty() && std::filesystem::exists(file, ec);
}

void remember_refusal(const std::filesystem::path& file) {
  if (file.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (auto written = write_file_atomically(file, "the desktop's shortcuts dialog was cancelled\n");
      !written)
    diag("cannot remember the refusal: " + written.error());
}

void forget_refusal(const std::filesystem::path& file) {
  // The result is ignored: a file that is already absent leaves the same state.
  if (!file.empty()) ::unlink(file.c_str());
}

}  // namespace orvel::gtk::portal
