#include "args.h"

#include <cstdio>
#include <cstring>

const char usage_text[] =
    "Usage: charcount [-H HOST] [-p PORT] [--timeout SECONDS] FILE SYMBOL...\n"
    "Ask a charcountd server how many times each SYMBOL occurs in FILE, a file on\n"
    "the server's machine read as a Windows text stream (CR LF counts as LF, the\n"
    "first Ctrl-Z ends the file).\n"
    "\n"
    "  -H HOST            server name or address (default 127.0.0.1)\n"
    "  -p PORT            server port (default 666)\n"
    "  --timeout SECONDS  give up on a question not answered within SECONDS\n"
    "                     (default: wait as long as the count takes)\n"
    "  --help             show this help and exit\n"
    "  --version          show the version and exit\n"
    "\n"
    "FILE is 1 to 99 bytes long. SYMBOL is one byte: a character, or one of\n"
    "the escapes \\n \\r \\t \\0 \\\\ \\xHH. One SYMBOL prints its count alone;\n"
    "several print a SYMBOL<TAB>COUNT line each, in the order given.\n"
    "\n"
    "Exit status: 0 counted; 1 the server refused (its message on stderr);\n"
    "2 bad command line; 3 network or protocol failure.\n";

namespace {

void set_err(char *err, size_t err_size, const char *fmt, const char *arg) {
    snprintf(err, err_size, fmt, arg);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int parse_port(const char *text, int *out, char *err, size_t err_size) {
    int value = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9' && value <= 65535; p++)
        value = value * 10 + (*p - '0');
    if (p == text || *p != '\0' || value < 1 || value > 65535) {
        set_err(err, err_size, "invalid port '%s': expected a number from 1 to 65535", text);
        return args_err;
    }
    *out = value;
    return args_ok;
}

// Whole seconds with up to three decimals, so the result is exact in ms.
int parse_timeout(const char *text, long long *out_ms, char *err, size_t err_size) {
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
    if ((int_digits == 0 && frac_digits == 0) || int_digits >= 10 || *p != '\0' || ms == 0) {
        set_err(err, err_size,
                "invalid timeout '%s': expected seconds greater than 0, e.g. 30 or 2.5", text);
        return args_err;
    }
    *out_ms = ms;
    return args_ok;
}

// Takes the value of an option given either as "-pVALUE" or as "-p VALUE".
const char *option_value(int argc, const char *const *argv, int *i, size_t name_len) {
    const char *arg = argv[*i];
    if (arg[name_len] == '=' && arg[1] == '-')
        return arg + name_len + 1;
    if (arg[name_len] != '\0')
        return arg + name_len;
    if (*i + 1 >= argc)
        return nullptr;
    *i += 1;
    return argv[*i];
}

} // namespace

int parse_symbol(const char *text, unsigned char *out, char *err, size_t err_size) {
    size_t len = strlen(text);
    if (len == 1) {
        *out = static_cast<unsigned char>(text[0]);
        return args_ok;
    }
    if (len == 2 && text[0] == '\\') {
        switch (text[1]) {
        case 'n':
            *out = '\n';
            return args_ok;
        case 'r':
            *out = '\r';
            return args_ok;
        case 't':
            *out = '\t';
            return args_ok;
        case '0':
            *out = 0;
            return args_ok;
        case '\\':
            *out = '\\';
            return args_ok;
        }
    }
    if (len == 4 && text[0] == '\\' && text[1] == 'x' && hex_digit(text[2]) >= 0 &&
        hex_digit(text[3]) >= 0) {
        *out = static_cast<unsigned char>(hex_digit(text[2]) * 16 + hex_digit(text[3]));
        return args_ok;
    }
    set_err(err, err_size,
            "invalid symbol '%s': expected one byte, or one of \\n \\r \\t \\0 \\\\ \\xHH", text);
    return args_err;
}

int parse_args(int argc, const char *const *argv, client_args *out, char *err, size_t err_size) {
    *out = client_args{action_count, default_host, default_port, 0, nullptr, nullptr, 0};
    int i = 1;
    for (; i < argc; i++) {
        const char *arg = argv[i];
        // A lone "-" is an operand by custom; after "--" everything is.
        if (arg[0] != '-' || arg[1] == '\0')
            break;
        if (strcmp(arg, "--") == 0) {
            i++;
            break;
        }
        if (strcmp(arg, "--help") == 0) {
            out->action = action_help;
            return args_ok;
        }
        if (strcmp(arg, "--version") == 0) {
            out->action = action_version;
            return args_ok;
        }
        const char *value = nullptr;
        if (strncmp(arg, "-H", 2) == 0) {
            value = option_value(argc, argv, &i, 2);
            if (value == nullptr || value[0] == '\0') {
                set_err(err, err_size, "option %s needs a host name or address", "-H");
                return args_err;
            }
            out->host = value;
        } else if (strncmp(arg, "-p", 2) == 0) {
            value = option_value(argc, argv, &i, 2);
            if (value == nullptr) {
                set_err(err, err_size, "option %s needs a port number", "-p");
                return args_err;
            }
            if (parse_port(value, &out->port, err, err_size) != args_ok)
                return args_err;
        } else if (strncmp(arg, "--timeout", 9) == 0 && (arg[9] == '\0' || arg[9] == '=')) {
            value = option_value(argc, argv, &i, 9);
            if (value == nullptr) {
                set_err(err, err_size, "option %s needs a number of seconds", "--timeout");
                return args_err;
            }
            if (parse_timeout(value, &out->timeout_ms, err, err_size) != args_ok)
                return args_err;
        } else {
            set_err(err, err_size, "unknown option '%s'", arg);
            return args_err;
        }
    }
    if (i >= argc) {
        set_err(err, err_size, "missing FILE and SYMBOL%s", "");
        return args_err;
    }
    out->file = argv[i++];
    size_t file_len = strlen(out->file);
    if (file_len == 0 || file_len > max_file_name) {
        snprintf(err, err_size,
                 "FILE must be 1 to %zu bytes long (the length field has two digits); "
                 "it is %zu",
                 max_file_name, file_len);
        return args_err;
    }
    if (i >= argc) {
        set_err(err, err_size, "missing SYMBOL after FILE '%s'", out->file);
        return args_err;
    }
    out->symbols = argv + i;
    out->symbol_count = argc - i;
    for (int s = 0; s < out->symbol_count; s++) {
        unsigned char byte;
        if (parse_symbol(out->symbols[s], &byte, err, err_size) != args_ok)
            return args_err;
    }
    return args_ok;
}
