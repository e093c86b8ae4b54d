"""A small evaluator of the GN language, enough for PDFium's BUILD.gn files: it runs a file with
given build arguments and records each target's sources, deps and configs, and each config's
defines and include_dirs, so that PDFium is built from its own source lists without Chromium's
//build tree (which has no mingw toolchain). Template calls it does not know (tests, fuzzers) and
imports outside the given roots are skipped."""
import os
import re

TOKEN = re.compile(r'''
    (?P<ws>[ \t\r\n]+|\#[^\n]*)
  | (?P<str>"(?:[^"\\]|\\.)*")
  | (?P<num>-?\d+)
  | (?P<id>[A-Za-z_][A-Za-z0-9_]*)
  | (?P<op>\+=|-=|==|!=|<=|>=|&&|\|\||[=!<>+\-\[\]{}(),.])
''', re.X)


def tokenize(text, path):
    pos, out = 0, []
    while pos < len(text):
        m = TOKEN.match(text, pos)
        if not m:
            raise SyntaxError(f"{path}: cannot read at {text[pos:pos + 40]!r}")
        pos = m.end()
        kind = m.lastgroup
        if kind != "ws":
            out.append((kind, m.group()))
    out.append(("eof", ""))
    return out


class Parser:
    """Recursive descent into a small AST of tuples."""

    def __init__(self, tokens, path):
        self.t, self.i, self.path = tokens, 0, path

    def peek(self, k=0):
        return self.t[self.i + k]

    def take(self, value=None):
        tok = self.t[self.i]
        if value is not None and tok[1] != value:
            raise SyntaxError(f"{self.path}: expected {value!r}, got {tok[1]!r}")
        self.i += 1
        return tok

    def block(self, end):
        stmts = []
        while self.peek()[1] != end and self.peek()[0] != "eof":
            stmts.append(self.statement())
        return stmts

    def statement(self):
        kind, val = self.peek()
        if kind == "id" and val == "if":
            return self.if_stmt()
        if kind == "id" and self.peek(1)[1] == "(":
            name = self.take()[1]
            args = self.call_args()
            body = None
            if self.peek()[1] == "{":
                self.take("{")
                body = self.block("}")
                self.take("}")
            return ("call", name, args, body)
        lhs = self.primary()
        op = self.take()[1]
        if op not in ("=", "+=", "-="):
            raise SyntaxError(f"{self.path}: unexpected {op!r}")
        return ("assign", lhs, op, self.expr())

    def if_stmt(self):
        self.take("if")
        self.take("(")
        cond = self.expr()
        self.take(")")
        self.take("{")
        then = self.block("}")
        self.take("}")
        other = []
        if self.peek()[1] == "else":
            self.take()
            if self.peek()[1] == "if":
                other = [self.if_stmt()]
            else:
                self.take("{")
                other = self.block("}")
                self.take("}")
        return ("if", cond, then, other)

    def call_args(self):
        self.take("(")
        args = []
        while self.peek()[1] != ")":
            args.append(self.expr())
            if self.peek()[1] == ",":
                self.take()
        self.take(")")
        return args

    PREC = [("||",), ("&&",), ("==", "!=", "<", ">", "<=", ">="), ("+", "-")]

    def expr(self, level=0):
        if level == len(self.PREC):
            return self.unary()
        left = self.expr(level + 1)
        while self.peek()[0] == "op" and self.peek()[1] in self.PREC[level]:
            op = self.take()[1]
            left = ("bin", op, left, self.expr(level + 1))
        return left

    def unary(self):
        if self.peek()[1] == "!":
            self.take()
            return ("not", self.unary())
        return self.primary()

    def primary(self):
        kind, val = self.take()
        if kind == "str":
            node = ("str", val[1:-1])
        elif kind == "num":
            node = ("num", int(val))
        elif val == "(":
            node = self.expr()
            self.take(")")
        elif val == "[":
            items = []
            while self.peek()[1] != "]":
                items.append(self.expr())
                if self.peek()[1] == ",":
                    self.take()
            self.take("]")
            node = ("list", items)
        elif val == "{":
            node = ("scope", self.block("}"))
            self.take("}")
        elif kind == "id":
            if self.peek()[1] == "(":
                node = ("fcall", val, self.call_args())
            else:
                node = ("id", val)
        else:
            raise SyntaxError(f"{self.path}: unexpected {val!r}")
        while self.peek()[1] in (".", "["):
            if self.take()[1] == ".":
                node = ("member", node, self.take()[1])
            else:
                idx = self.expr()
                self.take("]")
                node = ("index", node, idx)
        return node


class Scope:
    def __init__(self, parent=None):
        self.vars, self.parent = {}, parent

    def get(self, name):
        s = self
        while s:
            if name in s.vars:
                return s.vars[name]
            s = s.parent
        raise NameError(name)

    def has(self, name):
        try:
            self.get(name)
            return True
        except NameError:
            return False


TARGET_FUNCS = {"source_set", "static_library", "component", "group", "shared_library",
                "executable", "loadable_module"}
CONFIG_FUNCS = {"config", "pkg_config"}
TARGET_VARS = ("sources", "deps", "public_deps", "configs", "public_configs", "defines",
               "include_dirs", "libs", "cflags", "cflags_c", "cflags_cc", "all_dependent_configs")


class Build:
    """Loads BUILD.gn files on demand, label by label."""

    def __init__(self, root, args, import_roots):
        self.root = root            # the source root that "//" names
        self.args = dict(args)      # build arguments: fixed, declare_args() cannot change them
        self.import_roots = import_roots  # "//x/" prefixes whose .gni files are evaluated
        self.targets, self.configs, self.loaded = {}, {}, set()
        self.globals = Scope()
        self.globals.vars.update(self.args)

    # -- labels and paths
    def abspath(self, p, cur_dir):
        """A GN path ("//a/b", "../c", "d") as a source-absolute "//..." path."""
        if p.startswith("//"):
            return "//" + os.path.normpath(p[2:]).lstrip("./") if p != "//" else "//"
        joined = os.path.normpath(os.path.join(cur_dir[2:], p))
        return "//" + ("" if joined == "." else joined)

    def label(self, name, cur_dir):
        name = name.split("(")[0]
        if name.startswith(":"):
            return f"{cur_dir}:{name[1:]}"
        path, _, tname = name.partition(":")
        path = self.abspath(path, cur_dir)
        if not tname:
            tname = os.path.basename(path)
        return f"{path}:{tname}"

    def fs(self, gnpath):
        return os.path.join(self.root, gnpath[2:])

    def load(self, gn_dir):
        if gn_dir in self.loaded:
            return
        self.loaded.add(gn_dir)
        path = os.path.join(self.fs(gn_dir), "BUILD.gn")
        if os.path.exists(path):
            self.run_file(path, gn_dir, Scope(self.globals))

    def run_file(self, path, cur_dir, scope):
        text = open(path, encoding="utf-8").read()
        ast = Parser(tokenize(text, path), path).block(None)
        self.run(ast, scope, cur_dir)

    # -- evaluation
    def run(self, stmts, scope, cur_dir, in_declare_args=False):
        for st in stmts:
            self.stmt(st, scope, cur_dir, in_declare_args)

    def stmt(self, st, scope, cur_dir, in_declare_args):
        kind = st[0]
        if kind == "assign":
            _, lhs, op, rhs = st
            if lhs[0] != "id":
                return  # scope members (invoker.x = ...) do not matter here
            name = lhs[1]
            if in_declare_args and name in self.args:
                return
            val = self.eval(rhs, scope, cur_dir)
            if op == "=":
                scope.vars[name] = val
            else:
                cur = scope.get(name) if scope.has(name) else []
                if op == "+=":
                    if isinstance(cur, list):
                        cur = cur + (val if isinstance(val, list) else [val])
                    else:
                        cur = cur + val
                else:
                    rm = val if isinstance(val, list) else [val]
                    cur = [x for x in cur if x not in rm]
                scope.vars[name] = cur
        elif kind == "if":
            _, cond, then, other = st
            if self.truth(self.eval(cond, scope, cur_dir)):
                self.run(then, scope, cur_dir, in_declare_args)
            else:
                self.run(other, scope, cur_dir, in_declare_args)
        elif kind == "call":
            self.call(st, scope, cur_dir)

    def truth(self, v):
        if not isinstance(v, bool):
            raise TypeError(f"condition is not a boolean: {v!r}")
        return v

    def call(self, st, scope, cur_dir):
        _, name, args, body = st
        if name == "import":
            p = self.abspath(self.eval(args[0], scope, cur_dir), cur_dir)
            if any(p.startswith(r) for r in self.import_roots):
                self.run_file(self.fs(p), os.path.dirname(p) or "//", scope)
        elif name == "declare_args":
            self.run(body, scope, cur_dir, in_declare_args=True)
        elif name in ("assert", "template", "set_defaults", "print", "not_needed",
                      "forward_variables_from", "set_sources_assignment_filter"):
            pass
        elif name == "foreach":
            var = args[0][1]
            for item in self.eval(args[1], scope, cur_dir):
                scope.vars[var] = item
                self.run(body, scope, cur_dir)
        elif name in TARGET_FUNCS or name in CONFIG_FUNCS:
            tname = self.eval(args[0], scope, cur_dir)
            inner = Scope(scope)
            for v in TARGET_VARS:
                inner.vars[v] = []
            self.run(body or [], inner, cur_dir)
            rec = {v: inner.vars.get(v, []) for v in TARGET_VARS}
            rec["type"] = name
            rec["dir"] = cur_dir
            if "packages" in inner.vars:
                rec["packages"] = inner.vars["packages"]
            label = f"{cur_dir}:{tname}"
            (self.configs if name in CONFIG_FUNCS else self.targets)[label] = rec
        # anything else is a template of tests, fuzzers or tools: not part of the library

    def eval(self, node, scope, cur_dir):
        kind = node[0]
        if kind == "str":
            return self.interp(node[1], scope)
        if kind == "num":
            return node[1]
        if kind == "list":
            return [self.eval(x, scope, cur_dir) for x in node[1]]
        if kind == "id":
            if node[1] in ("true", "false"):
                return node[1] == "true"
            try:
                return scope.get(node[1])
            except NameError:
                raise NameError(f"{cur_dir}: unknown variable {node[1]} (add it to the build arguments)")
        if kind == "not":
            return not self.truth(self.eval(node[1], scope, cur_dir))
        if kind == "bin":
            op = node[1]
            if op == "&&":
                return self.truth(self.eval(node[2], scope, cur_dir)) and \
                    self.truth(self.eval(node[3], scope, cur_dir))
            if op == "||":
                return self.truth(self.eval(node[2], scope, cur_dir)) or \
                    self.truth(self.eval(node[3], scope, cur_dir))
            a, b = self.eval(node[2], scope, cur_dir), self.eval(node[3], scope, cur_dir)
            return {"==": lambda: a == b, "!=": lambda: a != b, "<": lambda: a < b,
                    ">": lambda: a > b, "<=": lambda: a <= b, ">=": lambda: a >= b,
                    "+": lambda: a + b, "-": lambda: a - b}[op]()
        if kind == "fcall":
            fname, fargs = node[1], node[2]
            if fname == "defined":
                a = fargs[0]
                return a[0] == "id" and scope.has(a[1])
            vals = [self.eval(a, scope, cur_dir) for a in fargs]
            if fname == "rebase_path":
                return vals[0]
            if fname == "get_path_info":
                return vals[0]
            raise NameError(f"{cur_dir}: function {fname}() is not supported")
        if kind == "scope":
            s = Scope(scope)
            self.run(node[1], s, cur_dir)
            return s.vars
        if kind in ("member", "index"):
            base = self.eval(node[1], scope, cur_dir)
            key = node[2] if kind == "member" else self.eval(node[2], scope, cur_dir)
            return base[key]
        raise TypeError(kind)

    def interp(self, s, scope):
        def rep(m):
            name = m.group(1) or m.group(2)
            return str(scope.get(name))
        s = re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}|\$([A-Za-z_][A-Za-z0-9_]*)", rep, s)
        return s.replace('\\"', '"').replace("\\$", "$")
