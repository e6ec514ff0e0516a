#include "server/slot_policy.h"

#include <algorithm>
#include <bit>

namespace server {

namespace {

bool closable_at_once(slot_stage stage) {
    return stage == slot_stage::arriving || stage == slot_stage::waiting_for_turn;
}

} // namespace

slot_policy::slot_policy(int64_t slots, int64_t min_idle_ms)
    : slots_(slots), min_idle_ms_(min_idle_ms), levels_(2), closable_levels_(2), closable_bits_(1) {
}

chain<slot_holder> &slot_policy::level(int64_t slots) {
    return levels_[static_cast<size_t>(slots)];
}

chain<slot_holder> &slot_policy::closable_level(int64_t slots) {
    return closable_levels_[static_cast<size_t>(slots)];
}

int64_t slot_policy::held_by(const source_id &from) const {
    auto h = holders_.find(from);
    return h == holders_.end() ? 0 : h->second.slots;
}

const slot_holder *slot_policy::a_source_holding_most() const {
    return most_ > 0 ? levels_[static_cast<size_t>(most_)].first : nullptr;
}

slot_holder &slot_policy::holder_for(const net::address &peer) {
    source_id from = source_of(peer);
    auto [h, fresh] = holders_.try_emplace(from);
    if (fresh) {
        h->second.from = from;
        h->second.example = peer;
    }
    return h->second;
}

void slot_policy::list_holder(slot_holder &h) {
    if (!h.listed_closable && !h.closable.empty()) {
        chain_append<slot_holder, &slot_holder::in_closable_level>(closable_level(h.slots), h);
        h.listed_closable = true;
        closable_bits_[static_cast<size_t>(h.slots / 64)] |= uint64_t{1} << (h.slots % 64);
    }
}

void slot_policy::unlist_holder(slot_holder &h) {
    if (h.listed_closable) {
        chain_unlink<slot_holder, &slot_holder::in_closable_level>(closable_level(h.slots), h);
        h.listed_closable = false;
        if (closable_level(h.slots).empty())
            closable_bits_[static_cast<size_t>(h.slots / 64)] &= ~(uint64_t{1} << (h.slots % 64));
    }
}

// The highest level from below down to above, that has a source with a
// connection that may be closed; 0 when none. A word of the bit set covers
// 64 levels, so that even one source holding every slot, none of them
// closable yet, costs a few hundred words at most.
int64_t slot_policy::highest_closable_level(int64_t below, int64_t above) const {
    for (int64_t word = below / 64; word >= 0 && word * 64 + 63 > above; word--) {
        uint64_t bits = closable_bits_[static_cast<size_t>(word)];
        if (word == below / 64 && below % 64 != 63)
            bits &= (uint64_t{2} << (below % 64)) - 1;
        if (bits) {
            int64_t n = word * 64 + 63 - std::countl_zero(bits);
            return n > above ? n : 0;
        }
    }
    return 0;
}

void slot_policy::grow(slot_holder &h) {
    if (static_cast<int64_t>(levels_.size()) <= h.slots + 1) {
        levels_.emplace_back();
        closable_levels_.emplace_back();
        closable_bits_.resize(levels_.size() / 64 + 1);
    }
    bool listed = h.listed_closable;
    unlist_holder(h);
    if (h.slots > 0)
        chain_unlink<slot_holder, &slot_holder::in_level>(level(h.slots), h);
    h.slots++;
    chain_append<slot_holder, &slot_holder::in_level>(level(h.slots), h);
    if (listed)
        list_holder(h);
    most_ = std::max(most_, h.slots);
}

// A source left with no slot is forgotten.
void slot_policy::shrink(slot_holder &h) {
    bool listed = h.listed_closable;
    unlist_holder(h);
    chain_unlink<slot_holder, &slot_holder::in_level>(level(h.slots), h);
    if (most_ == h.slots && level(h.slots).empty())
        most_--;
    if (--h.slots == 0) {
        source_id from = h.from; // not a reference into what is erased
        holders_.erase(from);
        return;
    }
    chain_append<slot_holder, &slot_holder::in_level>(level(h.slots), h);
    if (listed)
        list_holder(h);
}

void slot_policy::set_closable(slot_entry &entry, bool closable) {
    if (closable == entry.closable)
        return;
    slot_holder &h = *entry.by;
    if (closable) {
        chain_append<slot_entry, &slot_entry::in_closable>(h.closable, entry);
        list_holder(h);
    } else {
        chain_unlink<slot_entry, &slot_entry::in_closable>(h.closable, entry);
        if (h.closable.empty())
            unlist_holder(h);
    }
    entry.closable = closable;
}

// Lists the entry as its stage says, off every list once it is shut.
void slot_policy::relist(slot_entry &entry, int64_t now_ms) {
    bool silent = !entry.shut && entry.stage == slot_stage::waiting_for_client;
    if (entry.maturing) {
        chain_unlink<slot_entry, &slot_entry::in_maturing>(maturing_, entry);
        entry.maturing = false;
    }
    set_closable(entry, !entry.shut && closable_at_once(entry.stage));
    if (silent) {
        entry.since_ms = now_ms;
        chain_append<slot_entry, &slot_entry::in_maturing>(maturing_, entry);
        entry.maturing = true;
    }
}

// Those silent for long enough may be closed from now on. The list is in
// the order they fell silent, so each is looked at once.
void slot_policy::mature(int64_t now_ms) {
    while (slot_entry *e = maturing_.first) {
        if (now_ms - e->since_ms < min_idle_ms_)
            return;
        chain_unlink<slot_entry, &slot_entry::in_maturing>(maturing_, *e);
        e->maturing = false;
        set_closable(*e, true);
    }
}

void slot_policy::take(slot_entry &entry, slot_holder &h, int64_t now_ms) {
    entry = {};
    entry.by = &h;
    entry.since_ms = now_ms;
    grow(h);
    taken_++;
}

void slot_policy::give_back(slot_entry &entry) {
    entry.shut = true;
    relist(entry, 0);
    shrink(*entry.by);
    entry.by = nullptr;
    taken_--;
    closing_++;
}

slot_policy::decision slot_policy::admit(slot_entry &newcomer, const net::address &peer,
                                         int64_t now_ms) {
    mature(now_ms);
    decision d;
    if (in_use() < slots_) {
        take(newcomer, holder_for(peer), now_ms);
        d.admitted = true;
        return d;
    }
    int64_t own = held_by(source_of(peer));
    // The source holding the most among those with a connection that may
    // be closed, if it holds more than the newcomer's.
    int64_t n = highest_closable_level(most_, own);
    if (n == 0) {
        d.most = a_source_holding_most();
        return d;
    }
    slot_holder *gives = closable_level(n).first;
    slot_entry &closed_one = *gives->closable.first;
    give_back(closed_one);
    take(newcomer, holder_for(peer), now_ms);
    d.admitted = true;
    d.gives_way = &closed_one;
    return d;
}

bool slot_policy::enter(slot_entry &entry, slot_stage stage, int64_t now_ms) {
    if (entry.shut)
        return false;
    entry.stage = stage;
    relist(entry, now_ms);
    return true;
}

void slot_policy::leave(slot_entry &entry) {
    if (!entry.shut)
        give_back(entry);
}

void slot_policy::closed() {
    closing_--;
}

} // namespace server
