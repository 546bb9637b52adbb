#pragma once
// The system's configuration registry, kept as keys and typed values in one
// file in the Windows .reg text syntax ("hex:" for binary values). Key and
// value names compare without regard to case. Thread-safe. Changes stay in
// memory until Flush, which replaces the file atomically (mode 0600).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vs {

enum class RegType : uint32_t { None = 0, String = 1, Binary = 3, Dword = 4 };

class RegistryStore {
public:
    explicit RegistryStore(std::string path);
    ~RegistryStore();

    // Reads the file; a missing file is an empty registry. Lines that do not
    // parse are skipped and the rest is read. False only when the file exists
    // and cannot be read; the store then works in memory and never replaces
    // that file.
    bool Load();
    // Writes the file when something changed since the last flush.
    bool Flush();
    // The last Load found lines it could not read. The file as it was is
    // then kept beside it as "<path>.damaged" (and one line says so on
    // stderr), and the next Flush writes the repaired file.
    bool Damaged() const;
    // "key\\name" of every value set to something new since the last Load:
    // after a damaged load, the values the defaults replaced.
    std::vector<std::string> ChangedSinceLoad() const;
    // Parses .reg text into this store (merging); the number of lines skipped.
    int ParseText(std::string_view text);
    std::string ToText() const;

    // Key paths use backslashes below HKEY_LOCAL_MACHINE: "Software\\Korvel\\Tarn-Share".
    bool KeyExists(const std::string& key) const;
    bool CreateKey(const std::string& key);
    bool DeleteKey(const std::string& key); // with its subkeys
    std::vector<std::string> SubKeys(const std::string& key) const;
    std::vector<std::string> ValueNames(const std::string& key) const;

    bool QueryValue(const std::string& key, const std::string& name, RegType* type, std::string* data) const;
    bool SetValue(const std::string& key, const std::string& name, RegType type, std::string_view data);
    bool DeleteValue(const std::string& key, const std::string& name);

    const std::string& Path() const { return m_path; }

private:
    struct Value {
        std::string name;
        RegType type;
        std::string data;
    };
    struct Key {
        std::string name; // as first written
        std::map<std::string, Value> values; // by lower-case name
    };
    Key* Find(const std::string& key);
    const Key* Find(const std::string& key) const;
    Key& Make(const std::string& key);
    std::string TextLocked() const;

    std::string m_path;
    mutable std::mutex m_mutex;
    std::map<std::string, Key> m_keys; // by lower-case path
    bool m_dirty = false;
    bool m_keepFile = false; // the file exists but could not be read
    bool m_damaged = false;
    std::vector<std::string> m_changedSinceLoad;
};

} // namespace vs
