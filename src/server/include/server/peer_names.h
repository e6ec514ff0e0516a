// The host name of a connecting peer, for the connection line.
#pragma once

#include "platform/net.h"
#include "server/work_threads.h"
#include "util/function_ref.h"

#include <coroutine>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>

namespace server {

struct name_cache;
struct parked_for_name;

// Names kept for a moment, and the lookups under way.
class peer_names {
  public:
    peer_names();
    ~peer_names();
    peer_names(const peer_names &) = delete;
    peer_names &operator=(const peer_names &) = delete;

    // The peer's registered name, or "" when it has none. Called by the client's own thread, so
    // that a slow resolver delays only the clients it is slow for. A name is kept for a moment from
    // when it came (no name, a lookup that failed or timed out, for a minute), and given again to
    // the next connections from the same address; connections from an address whose lookup is under
    // way wait for that one instead of asking again. A burst of connections from one host then
    // costs one lookup, not one each. At most lookups_at_most are under way at once, each holding a
    // descriptor or two for a moment; beyond them a peer is given "" at once.
    //
    // A connection may be closed while it waits for another's lookup, but
    // not while its own is under way, which nothing cuts short: a stop
    // request ends the wait for another's at once, with "", and asking is
    // asked, outside the cache's lock, before the peer's own lookup: "" at
    // once when it says no.
    net::host_name_text look_up(const net::address &peer, std::stop_token stop,
                                function_ref<bool()> asking);

    // The name look_up would give at once, from a lookup a moment ago,
    // never waiting: none when it would ask or wait for a lookup.
    std::optional<net::host_name_text> fresh(const net::address &peer);

    // Only a name that is known already, of any age, never waiting: "" when
    // none is.
    net::host_name_text known(const net::address &peer);

    // What a coroutine awaits, before it looks the peer's name up, for
    // another connection's lookup of the same address to end (co_await
    // names.lookup_ended(peer, stop, pool)): it holds no thread meanwhile, and
    // goes on on a thread of pool once that lookup is answered or given
    // back, or stop is requested. At once, on the thread it is on, when no
    // lookup of the address is under way.
    class lookup_wait {
      public:
        lookup_wait(peer_names &names, const net::address &peer, std::stop_token stop,
                    work_pool &pool);
        ~lookup_wait();
        lookup_wait(const lookup_wait &) = delete;
        lookup_wait &operator=(const lookup_wait &) = delete;
        bool await_ready() const noexcept { return false; }
        bool await_suspend(std::coroutine_handle<> waiting);
        void await_resume();

      private:
        peer_names &names_;
        const net::address &peer_;
        std::stop_token stop_;
        work_pool &pool_;
        // Made only when it parks: most arrivals never do.
        std::unique_ptr<parked_for_name> parked_;
    };
    lookup_wait lookup_ended(const net::address &peer, std::stop_token stop, work_pool &pool) {
        return lookup_wait(*this, peer, std::move(stop), pool);
    }

  private:
    std::unique_ptr<name_cache> cache_;
};

constexpr int lookups_at_most = 16;

} // namespace server
