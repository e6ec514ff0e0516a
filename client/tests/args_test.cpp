#include "client/args.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace client;

namespace {

constexpr int args_ok = 0;
constexpr int args_err = -1;

// Short names for the table's rows.
constexpr client_action action_count = client_action::count;
constexpr client_action action_help = client_action::help;
constexpr client_action action_version = client_action::version;

// The parsed arguments point into the command line, so it is kept in *argv
// for as long as the caller looks at them.
int parse(const std::vector<const char *> &words, std::vector<const char *> *argv, client_args *out,
          std::string *err) {
    *argv = words;
    argv->insert(argv->begin(), "charcount");
    // Ended by a null pointer, as main() gets it: getopt_long may look there.
    argv->push_back(nullptr);
    parsed<client_args> r = parse_args(static_cast<int>(argv->size() - 1), argv->data());
    *err = r.error();
    if (!r)
        return args_err;
    *out = *std::move(r);
    return args_ok;
}

const std::string name_99(99, 'n');
const std::string name_100(100, 'n');

TEST(ClientArgs, AcceptedCommandLines) {
    struct row {
        std::vector<const char *> words;
        client_action action;
        std::string host;
        int port;
        long long timeout_ms;
        std::string file;
        std::vector<std::string> symbols;
    };
    const row rows[] = {
        {{"f", "x"}, action_count, "127.0.0.1", 666, 0, "f", {"x"}},
        {{"-H", "example.org", "-p", "6666", "dir/f.txt", "x", "\\n", "x"},
         action_count,
         "example.org",
         6666,
         0,
         "dir/f.txt",
         {"x", "\\n", "x"}},
        {{"-H10.0.0.1", "-p1", "f", "x"}, action_count, "10.0.0.1", 1, 0, "f", {"x"}},
        {{"-p", "65535", "f", "x"}, action_count, "127.0.0.1", 65535, 0, "f", {"x"}},
        {{"--timeout", "30", "f", "x"}, action_count, "127.0.0.1", 666, 30000, "f", {"x"}},
        {{"--timeout=2.5", "f", "x"}, action_count, "127.0.0.1", 666, 2500, "f", {"x"}},
        {{"--timeout", ".001", "f", "x"}, action_count, "127.0.0.1", 666, 1, "f", {"x"}},
        {{"--port", "7", "f", "x"}, action_count, "127.0.0.1", 7, 0, "f", {"x"}},
        {{"--port=7", "--time=1", "f", "x"}, action_count, "127.0.0.1", 7, 1000, "f", {"x"}},
        // Options anywhere before "--", as GNU tools take them.
        {{"f", "l", "--timeout", "2"}, action_count, "127.0.0.1", 666, 2000, "f", {"l"}},
        {{"f", "-p", "7", "x", "-H", "h", "y"}, action_count, "h", 7, 0, "f", {"x", "y"}},
        {{"f", "x", "--"}, action_count, "127.0.0.1", 666, 0, "f", {"x"}},
        {{"-p", "7", "--", "-p", "-"}, action_count, "127.0.0.1", 7, 0, "-p", {"-"}},
        // Operands that look like options.
        {{"--", "-f", "-"}, action_count, "127.0.0.1", 666, 0, "-f", {"-"}},
        {{"-", "x"}, action_count, "127.0.0.1", 666, 0, "-", {"x"}},
        {{name_99.c_str(), "x"}, action_count, "127.0.0.1", 666, 0, name_99, {"x"}},
        // --help and --version win over whatever else is there.
        {{"-p", "7", "--help", "--bogus"}, action_help, "127.0.0.1", 7, 0, "", {}},
        {{"--version"}, action_version, "127.0.0.1", 666, 0, "", {}},
        {{"f", "x", "-h"}, action_help, "127.0.0.1", 666, 0, "", {}},
        // Left in the middle of a cluster: the next command line starts afresh.
        {{"-Vh"}, action_version, "127.0.0.1", 666, 0, "", {}},
        {{"-p7", "f", "x"}, action_count, "127.0.0.1", 7, 0, "f", {"x"}},
        // --host is -H; an IPv6 address may keep the brackets it has in a URL.
        {{"--host", "example.org", "f", "x"}, action_count, "example.org", 666, 0, "f", {"x"}},
        {{"--ho=::1", "f", "x"}, action_count, "::1", 666, 0, "f", {"x"}},
        {{"-H", "[::1]", "f", "x"}, action_count, "::1", 666, 0, "f", {"x"}},
        {{"--host=[fe80::1%lo]", "f", "x"}, action_count, "fe80::1%lo", 666, 0, "f", {"x"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.file + " " + r.host);
        client_args a;
        std::vector<const char *> argv;
        std::string err;
        ASSERT_EQ(parse(r.words, &argv, &a, &err), args_ok) << err;
        EXPECT_EQ(a.action, r.action);
        EXPECT_EQ(a.host, r.host);
        EXPECT_EQ(a.port, r.port);
        EXPECT_EQ(a.timeout_ms, r.timeout_ms);
        if (r.action != action_count)
            continue;
        EXPECT_EQ(a.file, r.file);
        std::vector<std::string> symbols;
        for (const symbol_arg &symbol : a.symbols)
            symbols.push_back(symbol.text);
        EXPECT_EQ(symbols, r.symbols);
    }
}

TEST(ClientArgs, RefusedCommandLinesSayWhy) {
    struct row {
        std::vector<const char *> words;
        std::string reason; // part of the message
    };
    const row rows[] = {
        {{}, "missing FILE"},
        {{"f"}, "missing SYMBOL"},
        {{"", "x"}, "1 to 99 bytes"},
        {{name_100.c_str(), "x"}, "1 to 99 bytes"},
        {{"f", "xy"}, "invalid symbol 'xy'"},
        {{"f", "x", "\\q"}, "invalid symbol '\\q'"}, // every symbol is checked before asking
        {{"f", "x", "--", "-p", "7"}, "invalid symbol '-p'"}, // options end at "--"
        {{"-x", "f", "x"}, "unknown option '-x'"},
        {{"--bogus", "f", "x"}, "unknown option '--bogus'"},
        {{"--timeoutx", "f", "x"}, "unknown option '--timeoutx'"},
        {{"--h", "f", "x"}, "option '--h' is ambiguous; possibilities: '--help' '--host'"},
        {{"--h=x", "f", "x"}, "option '--h=x' is ambiguous; possibilities: '--help' '--host'"},
        {{"-p", "0", "f", "x"}, "invalid port '0'"},
        {{"-p", "65536", "f", "x"}, "invalid port '65536'"},
        {{"-p", "99999999999999999999", "f", "x"}, "invalid port"},
        {{"-p", "6x6", "f", "x"}, "invalid port '6x6'"},
        {{"-p", "", "f", "x"}, "invalid port ''"},
        {{"-p", "+66", "f", "x"}, "invalid port '+66'"},
        {{"-p"}, "-p needs a port"},
        {{"f", "x", "-p"}, "-p needs a port"},
        {{"f", "x", "--port"}, "--port needs a port"},
        {{"--help=all"}, "--help takes no value"},
        {{"--version=1"}, "--version takes no value"},
        {{"-H"}, "-H needs a host"},
        {{"-H", "", "f", "x"}, "-H needs a host"},
        {{"--timeout"}, "--timeout needs"},
        {{"--timeout", "0", "f", "x"}, "invalid timeout '0'"},
        {{"--timeout", "0.0001", "f", "x"},
         "invalid timeout '0.0001': expected seconds from 0.001 to 999999999, with at most "
         "three decimals, e.g. 30 or 2.5"},
        {{"--host"}, "option --host needs a host name or address"},
        {{"-H", "[]", "f", "x"}, "invalid host '[]': expected a host name or address"},
        // A port in the host would be looked up as part of the name.
        {{"-H", "[::1]:666", "f", "x"},
         "invalid host '[::1]:666': expected a host name or address; a port goes in -p PORT"},
        {{"--host=localhost:666", "f", "x"}, "invalid host 'localhost:666'"},
        {{"-H", "10.0.0.1:", "f", "x"}, "invalid host '10.0.0.1:'"},
        {{"--timeout", "-1", "f", "x"}, "invalid timeout '-1'"},
        {{"--timeout", "1s", "f", "x"}, "invalid timeout '1s'"},
        {{"--timeout", ".", "f", "x"}, "invalid timeout '.'"},
        {{"--timeout", "99999999999", "f", "x"}, "invalid timeout"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.reason);
        client_args a;
        std::vector<const char *> argv;
        std::string err;
        EXPECT_EQ(parse(r.words, &argv, &a, &err), args_err);
        EXPECT_NE(err.find(r.reason), std::string::npos) << err;
    }
}

TEST(ClientSymbols, OneByteOrAnEscape) {
    struct row {
        const char *text;
        int byte; // -1: refused
    };
    const row rows[] = {
        {"x", 'x'},
        {"-", '-'},
        {"\\", '\\'},
        {"\xe9", 0xe9},
        {"\\\\", '\\'},
        {"\\n", '\n'},
        {"\\r", '\r'},
        {"\\t", '\t'},
        {"\\0", 0},
        {"\\x00", 0},
        {"\\x41", 0x41},
        {"\\xff", 0xff},
        {"\\xFF", 0xff},
        {"\\x1a", 0x1a},
        // Not one byte.
        {"", -1},
        {"xy", -1},
        {"\xc3\xa9", -1},
        {"\\q", -1},
        {"\\N", -1},
        {"\\x", -1},
        {"\\x4", -1},
        {"\\x4g", -1},
        {"\\X41", -1},
        {"\\x123", -1},
        {"\\n\\n", -1},
        {"\\00", -1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        parsed<uint8_t> byte = parse_symbol(r.text);
        if (r.byte < 0) {
            EXPECT_FALSE(byte);
            EXPECT_NE(byte.error().find("invalid symbol"), std::string::npos) << byte.error();
        } else {
            ASSERT_TRUE(byte) << byte.error();
            EXPECT_EQ(*byte, r.byte);
        }
    }
}

} // namespace
