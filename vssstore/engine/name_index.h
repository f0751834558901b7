// NameIndex: a storage's children by name, for look-ups that do not go over the directory.
//
// Each name that some child has is one entry: the name's hash, the first slot holding it (look-
// ups find the first one in directory order) and how many slots hold it (only bit 0x10 of
// CreateStorage makes a second). The names themselves stay in the children; the owner hands a
// function that gives the name of a slot. Entries lie in one table, found by open addressing
// from the hash: a look-up that finds nothing (every new child's) touches one place in memory,
// where a node-based map follows a chain of separate allocations. A storage of many children
// is looked up once for every child created in it, so that place matters.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace vss {

class NameIndex {
public:
    struct Entry {
        uint64_t hash = 0;
        int32_t first = -1;  // -1: the place is empty
        int32_t count = 0;
    };

    static uint64_t Hash(std::u16string_view name) { return std::hash<std::u16string_view>{}(name); }

    void Clear() {
        table_.clear();
        used_ = 0;
    }

    // The entry of `name` (hash `hash`), or null. nameOf(slot) gives the name a slot holds.
    template <class NameOf>
    Entry* Find(std::u16string_view name, uint64_t hash, const NameOf& nameOf) {
        if (table_.empty()) return nullptr;
        const size_t mask = table_.size() - 1;
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            Entry& e = table_[i];
            if (e.first < 0) return nullptr;
            if (e.hash == hash && nameOf(e.first) == name) return &e;
        }
    }

    // A new entry: a name no entry has, held by `slot` alone.
    void Insert(uint64_t hash, int32_t slot) {
        if ((used_ + 1) * 2 > table_.size()) Grow();
        Place(Entry{hash, slot, 1});
        ++used_;
    }

    // Takes out an entry that Find returned; the entries after it in its run move up, so that
    // every entry stays reachable from its hash without marks for the places emptied.
    void Erase(Entry* e) {
        const size_t mask = table_.size() - 1;
        size_t hole = static_cast<size_t>(e - table_.data());
        for (size_t j = (hole + 1) & mask; table_[j].first >= 0; j = (j + 1) & mask) {
            const size_t home = table_[j].hash & mask;
            // The entry at j may fill the hole when its home does not lie after the hole (in
            // the run's circular order from the hole to j).
            const bool stays = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
            if (!stays) {
                table_[hole] = table_[j];
                hole = j;
            }
        }
        table_[hole] = Entry{};
        --used_;
    }

private:
    void Place(const Entry& entry) {
        const size_t mask = table_.size() - 1;
        size_t i = entry.hash & mask;
        while (table_[i].first >= 0) i = (i + 1) & mask;
        table_[i] = entry;
    }
    void Grow() {
        std::vector<Entry> old = std::move(table_);
        table_.assign(old.empty() ? 16 : old.size() * 2, Entry{});
        for (const Entry& e : old)
            if (e.first >= 0) Place(e);
    }

    std::vector<Entry> table_;  // a power of two long, at most half in use
    size_t used_ = 0;
};

}  // namespace vss
