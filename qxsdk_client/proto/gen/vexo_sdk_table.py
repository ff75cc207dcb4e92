"""Reader of the SDK operation table (vexo_sdk_api.table) and its check
against VexoSdk.proto. Standard library only: the generators run at build time
under /usr/bin/python3.

The format is described at the top of the table file. Every generator (the RPC
adapters, the plugin's forwarder, the C exports) reads the table through
load_table() so that all of them see the same rows and the same validation.
"""

import argparse
import os
import re

# Interface types and the wire (proto) type each travels as without a mapping.
NATURAL_WIRE = {
    "int64": "int64",
    "uint64": "uint64",
    "bool": "bool",
    "float32": "float",
    "float64": "double",
    "text": "string",
    "bytes": "bytes",
    "int": "int64",
}
INTERFACE_TYPES = set(NATURAL_WIRE) | {"uint8"}
WIRE_TYPES = {"int64", "uint64", "bool", "float", "double", "string", "bytes"}

# Width mappings: name -> (interface type, wire type).
MAPPINGS = {
    "low8": ("uint8", "uint64"),
    "byte": ("uint8", "bytes"),
}

LAYERS = {"rpc", "plugin", "c"}

# Options every generator understands; a key outside this set is a typo.
OPTION_KEYS = {"api_args", "api_types", "read_into", "api_record", "print_after", "c_params"}

IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
FIELD = re.compile(
    r"^(?P<wireonly>~)?(?P<name>[A-Za-z_][A-Za-z0-9_]*):(?P<type>[a-z0-9]+)"
    r"(?:=(?P<wire>[A-Za-z_][A-Za-z0-9_]*))?(?:@(?P<mapping>[a-z0-9]+))?$")

# API function family words (the forwarder calls the API under these names):
# interface method prefix -> API function prefix. Longest prefix wins.
API_FAMILIES = [
    ("QX_SDK_Connector_I2C_", "QX_SDK_connector_i2c_"),
    ("QX_SDK_Sigmod_PWM_", "QX_SDK_sigmod_PWM_"),
    ("QX_SDK_Exec_ServoDrive_", "QX_SDK_exec_ServoDrive_"),
    ("QX_SDK_Exec_RServoDrive_", "QX_SDK_exec_RServoDrive_"),
    ("QX_SDK_Exec_RGB_LED_", "QX_SDK_exec_RGB_LED_"),
    ("QX_SDK_Sensor_VoltageSensor_", "QX_SDK_sensor_VoltageSensor_"),
    ("QX_SDK_Connector_Extend", "QX_SDK_connector_Extend"),
    ("QX_SDK_Executor_", "QX_SDK_executor_"),
]


class TableError(Exception):
    """A fault in the table or a mismatch with the schema."""


class Field:
    """One argument or result. `name` is the interface name; `wire` the proto
    field name (None for an operation without rpc); `wire_type` the proto type;
    `mapping` is "plain", "low8" or "byte"; `wire_only` marks a request field
    that the interface does not have."""

    def __init__(self, name, itype, wire, wire_type, mapping, wire_only):
        self.name = name
        self.itype = itype
        self.wire = wire
        self.wire_type = wire_type
        self.mapping = mapping
        self.wire_only = wire_only

    def __repr__(self):
        return "Field(%s:%s wire=%s:%s %s%s)" % (
            self.name, self.itype, self.wire, self.wire_type, self.mapping,
            " wire-only" if self.wire_only else "")


class Row:
    def __init__(self, lineno, method, layers, request, reply, args, results, api, options):
        self.lineno = lineno
        self.method = method
        self.layers = layers
        self.request = request      # message name or None
        self.reply = reply          # message name or None
        self.wire_args = args       # every request field, wire-only ones included
        self.results = results
        self.api = api
        self.options = options

    @property
    def has_rpc(self):
        return "rpc" in self.layers

    @property
    def args(self):
        """The interface arguments (wire-only request fields left out)."""
        return [f for f in self.wire_args if not f.wire_only]

    def __repr__(self):
        return "Row(%s)" % self.method


def expected_api_name(method):
    for prefix, api_prefix in API_FAMILIES:
        if method.startswith(prefix):
            return api_prefix + method[len(prefix):]
    return method


def _parse_field(text, where, in_rpc, is_result):
    m = FIELD.match(text)
    if not m:
        raise TableError("%s: cannot read field %r" % (where, text))
    name, ftype, wire, mapping = m.group("name", "type", "wire", "mapping")
    if m.group("wireonly"):
        if is_result or not in_rpc:
            raise TableError("%s: wire-only field %r outside an rpc request" % (where, name))
        if wire or mapping:
            raise TableError("%s: wire-only field %r takes no =wire or @mapping" % (where, name))
        if ftype not in WIRE_TYPES:
            raise TableError("%s: wire-only field %r needs a wire type, not %r" % (where, name, ftype))
        return Field(name, None, name, ftype, "plain", True)
    if ftype not in INTERFACE_TYPES:
        raise TableError("%s: field %r has unknown type %r" % (where, name, ftype))
    if mapping is None:
        if ftype == "uint8" and in_rpc:
            raise TableError("%s: uint8 field %r needs @low8 or @byte" % (where, name))
        wire_type = NATURAL_WIRE.get(ftype)
        mapping = "plain"
    else:
        if mapping not in MAPPINGS:
            raise TableError("%s: field %r has unknown mapping @%s" % (where, name, mapping))
        itype, wire_type = MAPPINGS[mapping]
        if ftype != itype:
            raise TableError("%s: @%s needs type %s, field %r is %s" % (where, mapping, itype, name, ftype))
    if not in_rpc:
        if wire:
            raise TableError("%s: field %r names a wire field but the operation has no rpc" % (where, name))
        return Field(name, ftype, None, None, mapping, False)
    return Field(name, ftype, wire or name, wire_type, mapping, False)


def _parse_fields(text, where, in_rpc, is_result):
    text = text.strip()
    if text == "-":
        return []
    fields = [_parse_field(t, where, in_rpc, is_result) for t in text.split()]
    names = [f.name for f in fields]
    if len(set(names)) != len(names):
        raise TableError("%s: repeated field name in %r" % (where, text))
    return fields


def _parse_options(text, where):
    options = {}
    for part in text.split(";"):
        part = part.strip()
        if not part:
            continue
        key, sep, value = part.partition("=")
        key = key.strip()
        if not sep or key not in OPTION_KEYS:
            raise TableError("%s: unknown option %r" % (where, part))
        if key in options:
            raise TableError("%s: option %r given twice" % (where, key))
        options[key] = value.strip()
    return options


def _check_options(row, where):
    arg_names = [f.name for f in row.args]
    res_names = [f.name for f in row.results]
    opts = row.options
    if "api_args" in opts:
        order = opts["api_args"].split(",")
        if sorted(order) != sorted(arg_names):
            raise TableError("%s: api_args %r is not an order of the arguments %r" % (where, order, arg_names))
    if "api_types" in opts:
        for item in opts["api_types"].split(","):
            name, _, itype = item.partition(":")
            if name not in arg_names + res_names or itype not in INTERFACE_TYPES:
                raise TableError("%s: api_types entry %r" % (where, item))
    if "read_into" in opts:
        arg, _, res = opts["read_into"].partition(">")
        if arg not in arg_names or res not in res_names:
            raise TableError("%s: read_into %r names no argument>result" % (where, opts["read_into"]))
    if "api_record" in opts:
        mapped = [item.partition(":")[0] for item in opts["api_record"].split(",")]
        if sorted(mapped) != sorted(res_names):
            raise TableError("%s: api_record must map every result %r" % (where, res_names))
    _check_c_params(row, where)


# --- the C exports ------------------------------------------------------------
#
# Option c_params, required on every row with the layer c and on no other,
# lists the C export's parameters in order, separated by ",":
#     <C type> <C name>[:<binding>]
# C types: int  int*  unsigned char  bool  bool*  float  float*  char*
#          unsigned long long  unsigned long long*
# The binding says what the parameter carries ("+" joins several inputs):
#   field    an argument (input) or a result (output) of the row; left out, the
#            field named like the parameter
#   #field   the byte count of a bytes field: as an input, how many bytes the
#            caller gives at the address passed for the field; as an output,
#            how many bytes the API read into it
# "char* errorTextC", without a binding, is the caller's 1000-byte error-text
# buffer; every export has it exactly once, wherever its list puts it.
# Which C type carries which field type (a uint64 argument that api_types
# narrows to uint8 counts as uint8):
#   int, int*                   int64, int
#   unsigned char               uint8
#   bool, bool*                 bool
#   float, float*               float64, float32
#   char*                       text (a result: the caller's 1000-byte buffer)
#   unsigned long long          the address of the caller's bytes (bytes) or
#                               of the single byte (uint8)
#   unsigned long long*         receives the address of a buffer the library
#                               hands out: the bytes of a read_into row, or one
#                               uint8 byte
# Every other pointer type is an out-parameter.

C_ERROR_BUFFER = "errorTextC"
C_IN_TYPES = {
    "int": {"int64", "int"},
    "unsigned char": {"uint8"},
    "bool": {"bool"},
    "float": {"float64", "float32"},
    "char*": {"text"},
    "unsigned long long": {"bytes", "uint8"},
}
C_OUT_TYPES = {
    "int*": {"int64", "int"},
    "bool*": {"bool"},
    "float*": {"float64", "float32"},
    "char*": {"text"},
    "unsigned long long*": {"bytes", "uint8"},
}


class CParam:
    """One parameter of a C export. `binds` is a list of (kind, Field), kind
    "arg", "result", "arg_len" or "result_len"; empty for the error-text
    buffer."""

    def __init__(self, ctype, name, binds):
        self.ctype = ctype
        self.name = name
        self.binds = binds

    @property
    def is_error_buffer(self):
        return not self.binds

    def __repr__(self):
        return "CParam(%s %s %s)" % (self.ctype, self.name, [(k, f.name) for k, f in self.binds])


def api_types(row):
    """The API's parameter types where they differ from the interface's."""
    out = {}
    for item in row.options.get("api_types", "").split(","):
        if item:
            name, _, itype = item.partition(":")
            out[name] = itype
    return out


def _parse_c_params(row, where):
    args = {f.name: f for f in row.args}
    results = {f.name: f for f in row.results}
    narrowed = api_types(row)
    read_into = row.options.get("read_into", "").partition(">")[2]
    params = []
    for item in row.options["c_params"].split(","):
        decl, _, binding = item.strip().partition(":")
        parts = decl.split()
        if len(parts) < 2:
            raise TableError("%s: c_params: cannot read %r" % (where, item.strip()))
        ctype, name = " ".join(parts[:-1]), parts[-1]
        if not IDENT.match(name) or (ctype not in C_IN_TYPES and ctype not in C_OUT_TYPES):
            raise TableError("%s: c_params: cannot read %r" % (where, item.strip()))
        if name == C_ERROR_BUFFER and not binding:
            if ctype != "char*":
                raise TableError("%s: c_params: %s must be char*" % (where, name))
            params.append(CParam(ctype, name, []))
            continue
        binds = []
        for target in (binding or name).split("+"):
            length = target.startswith("#")
            fname = target[1:] if length else target
            if fname in args and fname in results:
                raise TableError("%s: c_params: %s is both an argument and a result" % (where, fname))
            if fname not in args and fname not in results:
                raise TableError("%s: c_params: %s binds %r, which is no field" % (where, name, fname))
            field = args.get(fname) or results[fname]
            is_in = fname in args
            if length:
                ok = field.itype == "bytes" and ctype == ("int" if is_in else "int*")
                if not is_in and read_into != fname:
                    ok = False
                kind = "arg_len" if is_in else "result_len"
            else:
                itype = narrowed.get(fname, field.itype)
                allowed = (C_IN_TYPES if is_in else C_OUT_TYPES).get(ctype, set())
                ok = itype in allowed
                if not is_in and itype == "bytes" and read_into != fname:
                    ok = False
                kind = "arg" if is_in else "result"
            if not ok:
                raise TableError("%s: c_params: %s %s cannot carry %s%s" % (
                    where, ctype, name, target, " (%s)" % field.itype if not length else ""))
            binds.append((kind, field))
        if len(binds) > 1 and any(kind not in ("arg", "arg_len") for kind, _ in binds):
            raise TableError("%s: c_params: only inputs may share the parameter %s" % (where, name))
        params.append(CParam(ctype, name, binds))

    names = [p.name for p in params]
    if len(set(names)) != len(names):
        raise TableError("%s: c_params: repeated parameter name" % where)
    if sum(p.is_error_buffer for p in params) != 1:
        raise TableError("%s: c_params: %s must appear exactly once" % (where, C_ERROR_BUFFER))
    bound = [(kind, f.name) for p in params for kind, f in p.binds]
    for f in row.args:
        if bound.count(("arg", f.name)) != 1:
            raise TableError("%s: c_params: argument %s must be carried exactly once" % (where, f.name))
        if f.itype == "bytes" and bound.count(("arg_len", f.name)) != 1:
            raise TableError("%s: c_params: the byte count of %s must be given exactly once" % (where, f.name))
    for f in row.results:
        if bound.count(("result", f.name)) != 1:
            raise TableError("%s: c_params: result %s must be carried exactly once" % (where, f.name))
        if bound.count(("result_len", f.name)) > 1:
            raise TableError("%s: c_params: the byte count of %s is given twice" % (where, f.name))
    return params


def _check_c_params(row, where):
    """Checks the c_params option and keeps its parameters as row.c_params
    (None on a row without the layer c)."""
    row.c_params = None
    if ("c" in row.layers) != ("c_params" in row.options):
        raise TableError("%s: c_params is required with the layer c, and only there" % where)
    if "c" in row.layers:
        row.c_params = _parse_c_params(row, where)


def load_table(path):
    """Reads and validates the table; returns the rows in file order."""
    rows = []
    seen = set()
    with open(path, encoding="utf-8") as f:
        for lineno, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            where = "%s:%d" % (path, lineno)
            cols = [c.strip() for c in line.split("|")]
            if len(cols) != 7:
                raise TableError("%s: %d columns, 7 expected" % (where, len(cols)))
            method, layers_text, messages, args_text, results_text, api, options_text = cols
            if not IDENT.match(method) or method in seen:
                raise TableError("%s: bad or repeated method name %r" % (where, method))
            seen.add(method)
            layers = layers_text.split()
            if not layers or set(layers) - LAYERS or len(set(layers)) != len(layers):
                raise TableError("%s: bad layers %r" % (where, layers_text))
            in_rpc = "rpc" in layers
            if messages == "-":
                if in_rpc:
                    raise TableError("%s: an rpc row needs its messages" % where)
                request = reply = None
            elif not in_rpc:
                raise TableError("%s: messages given for a row without rpc" % where)
            elif messages == ".":
                request, reply = method + "Params", method + "Return"
            else:
                names = messages.split()
                if len(names) != 2 or not all(IDENT.match(n) for n in names):
                    raise TableError("%s: messages must be '.', '-' or two names" % where)
                request, reply = names
            args = _parse_fields(args_text, where, in_rpc, False)
            results = _parse_fields(results_text, where, in_rpc, True)
            if not IDENT.match(api):
                raise TableError("%s: bad API function name %r" % (where, api))
            if "plugin" in layers and api != expected_api_name(method):
                raise TableError("%s: API function of %s is %s, not %s" % (
                    where, method, expected_api_name(method), api))
            row = Row(lineno, method, layers, request, reply, args, results, api,
                      _parse_options(options_text, where))
            _check_options(row, where)
            rows.append(row)
    return rows


# --- the schema ---------------------------------------------------------------

_COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
_RPC = re.compile(r"^rpc\s+(\w+)\s*\(\s*(\w+)\s*\)\s*returns\s*\(\s*(\w+)\s*\)\s*;$")
_PROTO_FIELD = re.compile(r"^(\w+)\s+(\w+)\s*=\s*(\d+)\s*;$")


def _statements(body):
    return [s.strip() + ";" for s in body.split(";") if s.strip()]


def load_schema(path):
    """Reads the flat proto3 schema this service uses (top-level messages of
    scalar fields, one service of unary rpcs). Returns (rpcs, messages): rpcs a
    list of (name, request, reply) in declaration order, messages a dict of
    name -> [(field, type, number)] in declaration order. Anything else in the
    file is refused, so that a schema this reader does not understand cannot
    pass the check."""
    with open(path, encoding="utf-8") as f:
        text = _COMMENT.sub("", f.read())
    rpcs, messages, services = [], {}, 0
    pos = 0
    block = re.compile(r"\s*(message|service)\s+(\w+)\s*\{([^{}]*)\}", re.S)
    top = re.compile(r"\s*(syntax|package|option)\b[^;]*;", re.S)
    while pos < len(text):
        if not text[pos:].strip():
            break
        m = top.match(text, pos)
        if m:
            pos = m.end()
            continue
        m = block.match(text, pos)
        if not m:
            raise TableError("%s: cannot read schema near %r" % (path, text[pos:pos + 60].strip()))
        kind, name, body = m.groups()
        pos = m.end()
        if kind == "service":
            services += 1
            for stmt in _statements(body):
                r = _RPC.match(stmt)
                if not r:
                    raise TableError("%s: cannot read service statement %r" % (path, stmt))
                rpcs.append(r.groups())
        else:
            if name in messages:
                raise TableError("%s: message %s declared twice" % (path, name))
            fields = []
            for stmt in _statements(body):
                fm = _PROTO_FIELD.match(stmt)
                if not fm or fm.group(1) not in WIRE_TYPES:
                    raise TableError("%s: cannot read field %r of %s" % (path, stmt, name))
                fields.append((fm.group(2), fm.group(1), int(fm.group(3))))
            messages[name] = fields
    if services != 1:
        raise TableError("%s: %d services, 1 expected" % (path, services))
    return rpcs, messages


def check_against_schema(rows, schema_path):
    """Fails unless the rpc rows are exactly the schema's rpcs, in order, and
    every request and reply field agrees in name, type and number."""
    rpcs, messages = load_schema(schema_path)
    rpc_rows = [r for r in rows if r.has_rpc]
    errors = []
    table_names = [r.method for r in rpc_rows]
    schema_names = [name for name, _, _ in rpcs]
    if table_names != schema_names:
        missing = sorted(set(schema_names) - set(table_names))
        extra = sorted(set(table_names) - set(schema_names))
        errors.append("rpcs differ from the schema's: missing %s, extra %s%s" % (
            missing, extra, "" if missing or extra else ", order differs"))
    by_name = {name: (req, rep) for name, req, rep in rpcs}

    def compare(row, message, want):
        have = messages.get(message)
        if have is None:
            errors.append("%s: message %s is not in the schema" % (row.method, message))
            return
        have = [(n, t) for n, t, _ in have]
        numbers = [num for _, _, num in messages[message]]
        if numbers != list(range(1, len(numbers) + 1)):
            errors.append("%s: fields of %s are not numbered 1..n in order" % (row.method, message))
        if have != want:
            errors.append("%s: %s has fields %s, the table says %s" % (row.method, message, have, want))

    for row in rpc_rows:
        if row.method not in by_name:
            continue
        req, rep = by_name[row.method]
        if (req, rep) != (row.request, row.reply):
            errors.append("%s: schema messages %s/%s, table %s/%s" % (
                row.method, req, rep, row.request, row.reply))
            continue
        compare(row, req, [(f.wire, f.wire_type) for f in row.wire_args])
        compare(row, rep, [(f.wire, f.wire_type) for f in row.results]
                + [("errorText", "string"), ("errorCode", "int64")])
    if errors:
        raise TableError("the table does not match %s:\n  %s" % (schema_path, "\n  ".join(errors)))
    return rpc_rows


# Plumbing shared by the generators.

def write_file(path, text):
    """Replaces `path` with `text` in one step, so a failed run leaves no half file."""
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def generator_main(doc, fail, with_schema=True):
    """Parses --table [--schema] --out and loads the table.

    Returns (args, rows, rpc_rows); rpc_rows is None without a schema. A table
    or schema that cannot be read ends the run through `fail`.
    """
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--table", required=True)
    if with_schema:
        ap.add_argument("--schema", required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    rpc_rows = None
    try:
        rows = load_table(a.table)
        if with_schema:
            rpc_rows = check_against_schema(rows, a.schema)
    except (TableError, OSError) as e:
        fail(str(e))
    os.makedirs(a.out, exist_ok=True)
    return a, rows, rpc_rows
