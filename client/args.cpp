#include "client/args.h"

#include <algorithm>
#include <cstring>
#include <getopt.h>

namespace client {

const char usage_text[] =
    "Usage: charcount [-H HOST] [-p PORT] [--timeout SECONDS] [--] FILE SYMBOL...\n"
    "Ask a charcountd server how many times each SYMBOL occurs in FILE, a file on\n"
    "the server's machine read as a Windows text stream (CR LF counts as LF, the\n"
    "first Ctrl-Z ends the file).\n"
    "\n"
    "  -H, --host HOST       server name or address (default 127.0.0.1); an IPv6\n"
    "                        address with or without brackets: ::1 or [::1]\n"
    "  -p, --port PORT       server port (default 666)\n"
    "      --timeout SECONDS give up on a question not answered within SECONDS\n"
    "                        (default: 10 s for the connection and for each\n"
    "                        prompt, then as long as the count takes)\n"
    "  -h, --help            show this help and exit\n"
    "  -V, --version         show the version and exit\n"
    "\n"
    "Options may come before, between or after FILE and SYMBOL; everything after\n"
    "-- is FILE or SYMBOL. FILE is 1 to 99 bytes long, a path on the server's\n"
    "machine, relative to the server's working directory unless absolute.\n"
    "SYMBOL is one byte: a character, or one of the escapes\n"
    "\\n \\r \\t \\0 \\\\ \\xHH. One SYMBOL prints its count alone; several print\n"
    "a SYMBOL<TAB>COUNT line each, in the order given.\n"
    "\n"
    "Exit status: 0 counted; 1 the server refused (its message on stderr);\n"
    "2 bad command line; 3 network or protocol failure; 4 the output could not\n"
    "be written.\n";

namespace {

std::string quoted(std::string_view what, const char *text, std::string_view expected) {
    return std::string(what) + " '" + text + "': " + std::string(expected);
}

std::optional<int> parse_port(const char *text) {
    int value = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9' && value <= 65535; p++)
        value = value * 10 + (*p - '0');
    if (p == text || *p != '\0' || value < 1 || value > 65535)
        return std::nullopt;
    return value;
}

// Whole seconds with up to three decimals, so the result is exact in ms.
std::optional<long long> parse_timeout_ms(const char *text) {
    long long ms = 0;
    const char *p = text;
    int int_digits = 0;
    for (; *p >= '0' && *p <= '9' && int_digits < 10; p++, int_digits++)
        ms = ms * 10 + (*p - '0');
    ms *= 1000;
    int frac_digits = 0;
    if (*p == '.') {
        p++;
        long long scale = 100;
        for (; *p >= '0' && *p <= '9' && frac_digits < 3; p++, frac_digits++, scale /= 10)
            ms += (*p - '0') * scale;
    }
    if ((int_digits == 0 && frac_digits == 0) || int_digits >= 10 || *p != '\0' || ms == 0)
        return std::nullopt;
    return ms;
}

// --timeout has no short form; its code is past every character's.
constexpr int opt_timeout = 256;

const option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"host", required_argument, nullptr, 'H'},
    {"version", no_argument, nullptr, 'V'},
    {"port", required_argument, nullptr, 'p'},
    {"timeout", required_argument, nullptr, opt_timeout},
    {nullptr, 0, nullptr, 0},
};

// '-': operands come back in order, as code 1, instead of being moved to the
// end, so argv is only read. ':': a missing value is told from an unknown
// option.
constexpr char short_options[] = "-:H:p:hV";

// Each option that takes a value: what its value must be, and how it is kept.
struct valued_option {
    int code;
    const char *needs; // what a missing value is called
    // Takes the value into args, or says what was wrong with it.
    parsed<void> (*take)(const char *value, client_args &args);
};

const valued_option valued_options[] = {
    {'H', "a host name or address",
     [](const char *value, client_args &args) -> parsed<void> {
         if (value[0] == '\0')
             return "option -H needs a host name or address";
         std::string_view host = value;
         // As in a URL: the brackets keep an IPv6 address apart from a port.
         if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
             host = host.substr(1, host.size() - 2);
         if (host.empty())
             return quoted("invalid host", value, "expected a host name or address");
         // [::1]:666 or localhost:666: one colon is never an address's, and
         // would only be sent to the resolver to fail there.
         bool bracketed_then_more = host.front() == '[' && host.find("]:") != host.npos;
         if (bracketed_then_more || std::count(host.begin(), host.end(), ':') == 1)
             return quoted("invalid host", value,
                           "expected a host name or address; a port goes in -p PORT");
         args.host = host;
         return {};
     }},
    {'p', "a port number",
     [](const char *value, client_args &args) -> parsed<void> {
         std::optional<int> port = parse_port(value);
         if (!port)
             return quoted("invalid port", value, "expected a number from 1 to 65535");
         args.port = *port;
         return {};
     }},
    {opt_timeout, "a number of seconds",
     [](const char *value, client_args &args) -> parsed<void> {
         std::optional<long long> ms = parse_timeout_ms(value);
         if (!ms)
             return quoted("invalid timeout", value,
                           "expected seconds from 0.001 to 999999999, with at most three "
                           "decimals, e.g. 30 or 2.5");
         args.timeout_ms = *ms;
         return {};
     }},
};

// The long options that a word shortens, as getopt lists them (" '--help'
// '--host'"), when there are two or more; getopt refuses such a word as it
// refuses an unknown one.
std::string long_options_starting(std::string_view word) {
    if (!word.starts_with("--"))
        return "";
    word = word.substr(2, word.find('=') == word.npos ? word.npos : word.find('=') - 2);
    std::string listed;
    int found = 0;
    for (const option *o = long_options; o->name; o++)
        if (std::string_view(o->name).starts_with(word)) {
            listed += std::string(" '--") + o->name + "'";
            found++;
        }
    return found >= 2 ? listed : "";
}

const valued_option *find_valued(int code) {
    for (const valued_option &o : valued_options)
        if (o.code == code)
            return &o;
    return nullptr;
}

// What a failed option is called in the message: as the user wrote it when
// it was long, which a missing value can only be when it was the last word.
std::string option_error(int code, int argc, const char *const *argv) {
    if (optopt == 'h' || optopt == 'V') // valid alone: this was --help=... or --version=...
        return std::string("option ") + (optopt == 'h' ? "--help" : "--version") +
               " takes no value";
    const valued_option *o = find_valued(optopt);
    if (code == ':' && o) {
        const char *last = argv[argc - 1];
        std::string name =
            strncmp(last, "--", 2) == 0 ? std::string(last) : std::string("-") + char(optopt);
        return "option " + name + " needs " + o->needs;
    }
    if (optopt != 0)
        return std::string("unknown option '-") + char(optopt) + "'";
    const char *word = optind > 1 ? argv[optind - 1] : "";
    if (std::string listed = long_options_starting(word); !listed.empty())
        return std::string("option '") + word + "' is ambiguous; possibilities:" + listed;
    return std::string("unknown option '") + word + "'";
}

// FILE and SYMBOL..., once every option is taken.
parsed<void> take_operands(const std::vector<const char *> &operands, client_args &args) {
    if (operands.empty())
        return "missing FILE and SYMBOL";
    args.file = operands[0];
    size_t file_len = strlen(args.file);
    if (file_len == 0 || file_len > max_file_name)
        return "FILE must be 1 to " + std::to_string(max_file_name) +
               " bytes long (the length field has two digits); it is " + std::to_string(file_len);
    if (operands.size() < 2)
        return std::string("missing SYMBOL after FILE '") + args.file + "'";
    for (auto word = operands.begin() + 1; word != operands.end(); ++word) {
        parsed<uint8_t> byte = parse_symbol(*word);
        if (!byte)
            return std::move(byte).error();
        args.symbols.push_back({*word, *byte});
    }
    return {};
}

} // namespace

parsed<client_args> parse_args(int argc, const char *const *argv) {
    client_args args;
    std::vector<const char *> operands;
    // optind = 0 starts getopt_long afresh, in glibc and mingw-w64 alike;
    // opterr = 0 keeps it from printing messages of its own.
    optind = 0;
    opterr = 0;
    // Not written to: operands are returned in order, never moved.
    auto *words = const_cast<char *const *>(argv);
    for (int code; (code = getopt_long(argc, words, short_options, long_options, nullptr)) != -1;) {
        if (code == 1) {
            operands.push_back(optarg);
        } else if (code == 'h' || code == 'V') {
            args.action = code == 'h' ? client_action::help : client_action::version;
            return args;
        } else if (const valued_option *o = find_valued(code)) {
            if (parsed<void> taken = o->take(optarg, args); !taken)
                return std::move(taken).error();
        } else {
            return option_error(code, argc, argv);
        }
    }
    // After "--", the rest are operands whatever they look like.
    for (int rest = optind; rest < argc; rest++)
        operands.push_back(argv[rest]);
    if (parsed<void> taken = take_operands(operands, args); !taken)
        return std::move(taken).error();
    return args;
}

bool is_relative_name(const char *file) {
    if (file[0] == '/' || file[0] == '\\')
        return false;
    bool drive = (file[0] >= 'A' && file[0] <= 'Z') || (file[0] >= 'a' && file[0] <= 'z');
    return !(drive && file[1] == ':' && (file[2] == '\\' || file[2] == '/'));
}

} // namespace client
