#!/usr/bin/env python3
"""Fails when a co_await expression creates a temporary in its operand.

GCC 12 miscompiles some temporaries that live inside a co_await expression (they are destroyed twice or not at
all), so every such value is bound to a named local first. This check reads every C++ file under the given folders
and looks at the operand of each co_await:

  co_await callee(arg, ...)          each argument must be a plain operand
  co_await object.method(arg, ...)   the same, and the object path may hold only argument-less member calls

A plain operand is a name or a member path (a.b, a->b, *a, &a, a[i] with a plain index), a number or character
literal, or one of these wrapped in std::move, std::forward, std::ref, std::cref, std::as_const or asio::buffer
(which makes a trivially destructible view), or an argument-less member call on a plain path (an accessor such as
io_.stream()). Anything else is flagged: calls of free functions (make_thing(), sleep_for(d)), member calls with
arguments (s.substr(1)), constructor calls and braced initialisers (std::string("x"), {a, b}), lambdas, string
literals, and operators that make a new value (a + b).

Usage: check_co_await.py ROOT [FOLDER ...]   (folders default to src catalog tests bench)
"""
import os
import re
import sys

EXTENSIONS = (".cpp", ".hpp", ".h", ".cc")
WRAPPERS = {
    "std::move", "std::forward", "std::ref", "std::cref", "std::as_const",
    "asio::buffer", "boost::asio::buffer", "net::buffer",
}
IDENT = r"[A-Za-z_][A-Za-z_0-9]*"
NAME = re.compile(rf"(?:::)?{IDENT}(?:\s*::\s*{IDENT})*(?:\s*<[^<>()]*>)?")
NUMBER = re.compile(r"[0-9][0-9A-Za-z_.']*")
CHAR = re.compile(r"'(?:\\.|[^'\\])+'")
OPEN = {"(": ")", "[": "]", "{": "}"}
CLOSE = {")", "]", "}"}


def strip(text):
    """Blanks comments and the insides of string literals, keeping offsets and line breaks."""
    out = list(text)
    i, n = 0, len(text)

    def blank(a, b):
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            blank(i, j)
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            blank(i, j)
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i + m.end())
            end = n if end < 0 else end
            blank(i + m.end(), end)
            # A raw literal is a string literal: mark it the same way as a quoted one.
            i = end + len(m.group(1)) + 2
        elif c == '"':
            j = i + 1
            while j < n and text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            blank(i + 1, j)
            i = j + 1
        elif c == "'" and i > 0 and (text[i - 1].isalnum()):
            i += 1  # digit separator
        elif c == "'":
            m = CHAR.match(text, i)
            if m:
                i = m.end()
            else:
                i += 1
        else:
            i += 1
    return "".join(out)


def match_close(s, i):
    """Index just past the bracket that closes the one at s[i]."""
    stack = [OPEN[s[i]]]
    j = i + 1
    while j < len(s) and stack:
        c = s[j]
        if c in OPEN:
            stack.append(OPEN[c])
        elif c in CLOSE:
            if c != stack[-1]:
                return None
            stack.pop()
        j += 1
    return j if not stack else None


def operand_end(s, i):
    """End of the co_await operand that starts at i: a postfix expression (names, calls, member access)."""
    j = i
    n = len(s)
    while j < n:
        while j < n and s[j].isspace():
            j += 1
        if j >= n:
            break
        c = s[j]
        if c in "*&" or s.startswith("::", j):
            j += 2 if s.startswith("::", j) else 1
            continue
        m = NAME.match(s, j)
        if m:
            j = m.end()
        elif c == "(":
            k = match_close(s, j)
            if k is None:
                return None
            j = k
        else:
            return j
        # postfix: calls, indexing, member access
        while True:
            k = j
            while k < n and s[k].isspace():
                k += 1
            if k < n and s[k] in "([{" and not (s[k] == "{" and not re.search(r"[A-Za-z_0-9>]\s*$", s[j - 1: k] or "")):
                close = match_close(s, k)
                if close is None:
                    return None
                j = close
                continue
            if s.startswith("->", k) or (k < n and s[k] == "." and not s.startswith("...", k)):
                j = k + (2 if s.startswith("->", k) else 1)
                break  # a name follows
            return j
    return j


def split_args(s):
    """Splits the inside of a call's parentheses at top-level commas."""
    args, depth, start = [], 0, 0
    angle = 0
    for k, c in enumerate(s):
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "," and depth == 0:
            args.append(s[start:k])
            start = k + 1
    args.append(s[start:])
    return [a.strip() for a in args if a.strip()] if s.strip() else []


def split_binary(e):
    """Splits at top-level binary operators; None when there is none."""
    parts, depth, start, k = [], 0, 0, 0
    found = False
    while k < len(e):
        c = e[k]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif depth == 0 and k > 0 and not e.startswith("->", k) and not e.startswith("::", k):
            m = re.match(r"<<|>>|==|!=|<=|>=|&&|\|\||[-+*/%<>|^&]", e[k:])
            prev = e[:k].rstrip()
            if m and prev and (prev[-1].isalnum() or prev[-1] in "_)]'"):
                parts.append(e[start:k])
                k += m.end()
                start = k
                found = True
                continue
        k += 1
    if not found:
        return None
    parts.append(e[start:])
    return parts


# Calls whose result is a plain value (a number, a duration, a time point, a completion token).
VALUE_CALL = re.compile(r"(?:std::)?chrono::[\w:]*|[\w:]*::(?:now|max|min|zero)|(?:boost::)?asio::as_tuple|"
                        r"static_cast<[^<>]*>")


def plain(expr, raw):
    """True when `expr` (stripped text; `raw` the same span of the original) makes no temporary."""
    e = expr.strip()
    if not e:
        return False
    if re.match(r'(?:u8|u|U|L)?"', e):
        return False  # a string literal, perhaps turned into a string object
    if NUMBER.fullmatch(e) or CHAR.fullmatch(raw.strip()):
        return True
    parts = split_binary(e)
    if parts is not None:
        return all(plain(p, p) for p in parts)
    if e[0] in "-+!~" and not e.startswith("->"):
        return plain(e[1:], e[1:])
    # A lambda that captures nothing by value is trivially destructible (one that is called is not this).
    m = re.match(r"\[\s*&?\s*\]", e)
    if m:
        body = e.find("{", m.end())
        if body >= 0 and match_close(e, body) == len(e):
            return True
        return False
    m = VALUE_CALL.match(e)
    if m and e[m.end():].lstrip().startswith("("):
        rest = e[m.end():].lstrip()
        close = match_close(rest, 0)
        if close == len(rest):
            return all(plain(a, a) for a in split_args(rest[1:-1]))
    while e[:1] in "*&" and not e.startswith("&&"):
        e = e[1:].strip()
    m = NAME.match(e)
    if not m:
        if e.startswith("(") and match_close(e, 0) == len(e):
            return plain(e[1:-1], raw.strip()[1:-1])
        return False
    head = re.sub(r"\s+", "", m.group(0))
    rest = e[m.end():].strip()
    if rest.startswith("(") and head.split("<")[0] in WRAPPERS:
        close = match_close(rest, 0)
        if close is None:
            return False
        inner = rest[1:close - 1]
        inner_raw = raw.strip()[len(raw.strip()) - len(rest) + 1:][: close - 2] if len(raw.strip()) >= len(rest) else inner
        base = head.split("<")[0]
        if base.endswith("buffer"):
            # A literal stays a character array here: no string is made.
            ok = all(plain(a, a) or a.startswith('"') for a in split_args(inner))
        else:
            ok = len(split_args(inner)) == 1 and plain(inner, inner_raw)
        return ok and postfix_plain(rest[close:])
    if rest.startswith("(") or rest.startswith("{"):
        return False  # a free function call, a constructor call or a braced initialiser
    return postfix_plain(rest)


def postfix_plain(rest):
    """Member access chain after a plain head: .name, ->name, [plain], and argument-less member calls."""
    while rest:
        rest = rest.strip()
        if not rest:
            return True
        if rest.startswith("->") or (rest.startswith(".") and not rest.startswith("...")):
            rest = rest[2:] if rest.startswith("->") else rest[1:]
            m = NAME.match(rest.strip())
            if not m:
                return False
            rest = rest.strip()[m.end():].strip()
            if rest.startswith("("):
                close = match_close(rest, 0)
                if close is None or rest[1:close - 1].strip():
                    return False  # a member call with arguments can make a new value
                rest = rest[close:]
            continue
        if rest.startswith("["):
            close = match_close(rest, 0)
            if close is None or not plain(rest[1:close - 1], rest[1:close - 1]):
                return False
            rest = rest[close:]
            continue
        if rest == "...":
            return True
        return False
    return True


def check_operand(s, raw, start, end):
    """Problems found in the operand s[start:end]: a list of short descriptions."""
    e = s[start:end].strip()
    r = raw[start:end].strip()
    # Unwrap parentheses around the whole operand.
    while e.startswith("(") and match_close(e, 0) == len(e):
        e, r = e[1:-1].strip(), r[1:-1].strip()
    problems = []
    # Walk the postfix chain: every call but the last must be an argument-less member call; the last call's
    # arguments must be plain.
    calls = []
    k = 0
    lead = re.match(r"[*&\s]*", e).end()
    k = lead
    if e[k:k + 1] == "(":
        close = match_close(e, k)
        if close is None:
            return problems
        inner = e[k + 1:close - 1]
        sub_raw = r[k + 1:close - 1]
        sub = check_operand(inner, sub_raw, 0, len(inner))
        problems.extend(sub)
        k = close
    else:
        m = NAME.match(e, k)
        if not m:
            return problems
        k = m.end()
    head_call = True  # the first call in the chain is a free (or qualified) function call
    if lead < len(e) and e[lead] == "(":
        head_call = False
    while k < len(e):
        while k < len(e) and e[k].isspace():
            k += 1
        if k >= len(e):
            break
        if e[k] in "({":
            close = match_close(e, k)
            if close is None:
                break
            calls.append((k, close, head_call, e[k] == "{"))
            head_call = False
            k = close
        elif e[k] == "[":
            close = match_close(e, k)
            if close is None:
                break
            if not plain(e[k + 1:close - 1], r[k + 1:close - 1]):
                problems.append("a temporary as an index")
            k = close
        elif e.startswith("->", k) or e[k] == ".":
            k += 2 if e.startswith("->", k) else 1
            while k < len(e) and e[k].isspace():
                k += 1
            m = NAME.match(e, k)
            if not m:
                break
            k = m.end()
            head_call = False
        else:
            break
    for idx, (a, b, free, braced) in enumerate(calls):
        inner = e[a + 1:b - 1]
        inner_raw = r[a + 1:b - 1]
        last = idx == len(calls) - 1
        if braced:
            problems.append("a braced initialiser")
            continue
        if not last:
            if free or inner.strip():
                problems.append("a call that makes a temporary object before the awaited call")
            continue
        offset = 0
        for arg in split_args(inner):
            pos = inner.find(arg, offset)
            arg_raw = inner_raw[pos:pos + len(arg)] if pos >= 0 else arg
            offset = pos + len(arg) if pos >= 0 else offset
            if not plain(arg, arg_raw):
                problems.append(f"argument `{' '.join(arg_raw.split())[:60]}` makes a temporary")
    return problems


def scan_file(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        raw = f.read()
    s = strip(raw)
    # Inside stripped text, string literals keep their quotes with blank contents; restore the quotes only (so
    # the argument check can see a literal) by leaving them as they are.
    found = []
    for m in re.finditer(r"\bco_await\b", s):
        start = m.end()
        end = operand_end(s, start)
        if end is None:
            continue
        for problem in check_operand(s, raw, start, end):
            line = s.count("\n", 0, m.start()) + 1
            found.append((line, problem, " ".join(raw[m.start():end].split())[:120]))
    return found


# Forms the rule must flag and forms it must let through; checked on every run so the rule cannot rot.
FLAGGED = [
    'co_await f(std::string("x"));', "co_await g(make_thing());", "co_await h({a, b});",
    'co_await f("x");', "co_await first_of(a.wait(), sleep_for(d));", "co_await s.send(x.substr(1));",
    "co_await make_thing().run();", "co_await f(Thing{1});", "co_await f([v = std::string()] {});",
    "co_await f(a + std::string(b));",
]
ALLOWED = [
    "co_await f(name);", "co_await f(std::move(name), *ptr, a.b, a->c[i]);", "co_await (*source)->next();",
    "co_await asio::async_write(io_.stream(), asio::buffer(head_), kTuple);", "co_await sleep_for(5ms);",
    "co_await f(n + 1, -x, Clock::now() + d, std::chrono::seconds(2));", "co_await f([&] { return 1; });",
    'co_await asio::async_write(s, asio::buffer("0\\r\\n", 3), kTuple);',
]


def self_check():
    ok = True
    for sample, want in [(x, True) for x in FLAGGED] + [(x, False) for x in ALLOWED]:
        s = strip(sample)
        start = s.index("co_await") + len("co_await")
        end = operand_end(s, start)
        got = bool(end is not None and check_operand(s, sample, start, end))
        if got != want:
            print(f"check_co_await.py: rule {'misses' if want else 'wrongly flags'}: {sample}")
            ok = False
    return ok


def main(argv):
    if not self_check():
        return 2
    if len(argv) < 2:
        print(__doc__)
        return 2
    root = argv[1]
    folders = argv[2:] or ["src", "catalog", "tests", "bench"]
    failures = 0
    for folder in folders:
        top = os.path.join(root, folder)
        for dirpath, _, files in os.walk(top):
            for name in sorted(files):
                if not name.endswith(EXTENSIONS):
                    continue
                path = os.path.join(dirpath, name)
                for line, problem, text in scan_file(path):
                    failures += 1
                    print(f"{os.path.relpath(path, root)}:{line}: {problem}: {text}")
    if failures:
        print(f"\n{failures} co_await expression(s) make temporaries; bind each value to a named local first.")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
