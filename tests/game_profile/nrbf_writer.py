#!/usr/bin/python3
"""A writer of .NET binary-formatter (MS-NRBF) streams, coded from the published record
layouts, and the fixture saves the game-profile tests decode.

    nrbf_writer.py OUT_DIR

    nrbf_writer.py --bench FILE

writes OUT_DIR/cases.json, a table of {"name", "file", "error" (expected text or null)},
and one gzip file per case, plus OUT_DIR/realistic.dat (a save laid out as the .NET writer
lays one out), OUT_DIR/small.dat (the seed of the mutation table), OUT_DIR/full.dat (every
catalogue list at full length) and OUT_DIR/empty.dat (a root without members); with --bench, FILE is a save with a stream of about 5 MB.
"""
import gzip
import json
import os
import struct
import sys

# Record types
HEADER, CLASS_WITH_ID, SYS_CLASS_MT, CLASS_MT, OBJ_STRING, BINARY_ARRAY = 0, 1, 4, 5, 6, 7
MEMBER_PRIMITIVE, MEMBER_REF, OBJ_NULL, MESSAGE_END, LIBRARY = 8, 9, 10, 11, 12
NULL_256, NULL_MULTI, ARRAY_PRIMITIVE, ARRAY_OBJECT, ARRAY_STRING = 13, 14, 15, 16, 17
# Binary types (member kinds)
K_PRIM, K_STRING, K_OBJECT, K_SYSCLASS, K_CLASS, K_OBJARRAY, K_STRARRAY, K_PRIMARRAY = range(8)
# Primitive types
P_BOOL, P_BYTE, P_CHAR, P_DECIMAL, P_DOUBLE, P_INT16, P_INT32, P_INT64 = 1, 2, 3, 5, 6, 7, 8, 9
P_SBYTE, P_SINGLE, P_TIMESPAN, P_DATETIME, P_UINT16, P_UINT32, P_UINT64, P_STRING = 10, 11, 12, 13, 14, 15, 16, 18

ROOT = "SaveLoad+PlayerData"
LIB = "Assembly-CSharp, Version=0.0.0.0, Culture=neutral, PublicKeyToken=null"


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


class W:
    """Low-level record writer: each call appends one field or one record head."""

    def __init__(self):
        self.b = bytearray()

    def raw(self, data):
        self.b += data
        return self

    def u8(self, v):
        self.b += struct.pack("<B", v)
        return self

    def i32(self, v):
        self.b += struct.pack("<i", v)
        return self

    def string(self, s):
        data = s.encode() if isinstance(s, str) else s
        self.b += varint(len(data)) + data
        return self

    def prim(self, ptype, v):
        fmt = {P_BOOL: "<?", P_BYTE: "<B", P_DOUBLE: "<d", P_INT16: "<h", P_INT32: "<i", P_INT64: "<q",
               P_SBYTE: "<b", P_SINGLE: "<f", P_TIMESPAN: "<q", P_DATETIME: "<Q", P_UINT16: "<H",
               P_UINT32: "<I", P_UINT64: "<Q"}
        if ptype in (P_DECIMAL, P_STRING):
            return self.string(v)
        if ptype == P_CHAR:
            self.b += v.encode()
            return self
        self.b += struct.pack(fmt[ptype], v)
        return self

    def header(self, root=1, major=1, minor=0):
        return self.u8(HEADER).i32(root).i32(-1).i32(major).i32(minor)

    def library(self, lib_id, name=LIB):
        return self.u8(LIBRARY).i32(lib_id).string(name)

    def class_mt(self, oid, name, members, lib=2, system=False):
        """members: [(name, kind, extra)]; extra is a primitive type, a class name or
        (class name, library id). The member values follow, written by the caller."""
        self.u8(SYS_CLASS_MT if system else CLASS_MT).i32(oid).string(name).i32(len(members))
        for m in members:
            self.string(m[0])
        for m in members:
            self.u8(m[1])
        for m in members:
            self.type_info(m[1], m[2] if len(m) > 2 else None)
        if not system:
            self.i32(lib)
        return self

    def class_with_id(self, oid, metadata):
        return self.u8(CLASS_WITH_ID).i32(oid).i32(metadata)

    def obj_string(self, oid, s):
        return self.u8(OBJ_STRING).i32(oid).string(s)

    def ref(self, oid):
        return self.u8(MEMBER_REF).i32(oid)

    def null(self):
        return self.u8(OBJ_NULL)

    def nulls(self, n):
        return self.u8(NULL_256).u8(n) if n < 256 else self.u8(NULL_MULTI).i32(n)

    def member_prim(self, ptype, v):
        return self.u8(MEMBER_PRIMITIVE).u8(ptype).prim(ptype, v)

    def array_prim(self, oid, ptype, values):
        self.u8(ARRAY_PRIMITIVE).i32(oid).i32(len(values)).u8(ptype)
        for v in values:
            self.prim(ptype, v)
        return self

    def array_object(self, oid, length):
        return self.u8(ARRAY_OBJECT).i32(oid).i32(length)

    def array_string(self, oid, length):
        return self.u8(ARRAY_STRING).i32(oid).i32(length)

    def binary_array(self, oid, layout, lengths, kind, extra=None, lower=None):
        self.u8(BINARY_ARRAY).i32(oid).u8(layout).i32(len(lengths))
        for n in lengths:
            self.i32(n)
        if layout in (3, 4, 5):
            for lb in lower:
                self.i32(lb)
        return self.u8(kind).type_info(kind, extra)

    def type_info(self, kind, extra):
        """The additional type information of one member kind."""
        if kind in (K_PRIM, K_PRIMARRAY):
            self.u8(extra)
        elif kind == K_SYSCLASS:
            self.string(extra)
        elif kind == K_CLASS:
            self.string(extra[0]).i32(extra[1])
        return self

    def end(self):
        return self.u8(MESSAGE_END)

    def bytes(self):
        return bytes(self.b)


def gz(data):
    return gzip.compress(data, compresslevel=6, mtime=0)


def datetime_raw(kind, ticks):
    return (kind << 62) | ticks


# 2024-03-01T08:00:00Z in .NET ticks
TICKS_2024 = 621355968000000000 + 1709280000 * 10000000


def realistic():
    """A save as the .NET writer lays it out: the root class first with strings inline and
    objects by reference, then the referenced objects at the top level."""
    w = W().header(root=1).library(2)
    members = [
        ("playfabID", K_STRING), ("userName", K_STRING), ("versionNumber", K_PRIM, P_INT32),
        ("dataVersion", K_PRIM, P_INT32), ("saveRevision", K_PRIM, P_INT64),
        ("lastCloudSaveTime", K_PRIM, P_DATETIME), ("cardLevel", K_PRIMARRAY, P_INT32),
        ("cardCount", K_PRIMARRAY, P_INT32), ("cardUnlocked", K_PRIMARRAY, P_BOOL),
        ("cardActive", K_PRIMARRAY, P_BOOL), ("slotsUnlocked", K_PRIM, P_INT32),
        ("presetName", K_STRARRAY), ("researchLevel", K_PRIMARRAY, P_INT32),
        ("researchPercentComplete", K_PRIMARRAY, P_SINGLE), ("researchCompleteDate", K_PRIMARRAY, P_DATETIME),
        ("labResearchInt", K_PRIMARRAY, P_INT32), ("labActiveBool", K_PRIMARRAY, P_BOOL),
        ("labSpeedUpSpeed", K_PRIMARRAY, P_DOUBLE), ("labSpeedUpRemainingSeconds", K_PRIMARRAY, P_DOUBLE),
        ("completedLabs", K_CLASS, ("System.Collections.Generic.List`1[[SaveLoad+LabRecord, Assembly-CSharp]]", 2)),
        ("upgradeWorkshopLevel", K_PRIMARRAY, P_INT32), ("upgradeLevel", K_PRIMARRAY, P_INT32),
        ("upgradeTierUnlocked", K_PRIMARRAY, P_BOOL), ("coins", K_PRIM, P_DOUBLE), ("gems", K_PRIM, P_INT32),
        ("stones", K_PRIM, P_INT64), ("medals", K_PRIM, P_UINT32), ("highestWaveThisTier", K_OBJECT),
        ("currentTier", K_PRIM, P_INT32), ("demonTimer", K_PRIM, P_TIMESPAN), ("weekMonday", K_PRIM, P_DATETIME),
        ("slotLevels", K_OBJECT), ("moduleEquipped", K_STRARRAY), ("ultimateWeaponLevel", K_OBJARRAY),
        ("moduleCannonShards", K_CLASS, ("SaveLoad+Probe", 2)), ("moduleArmorShards", K_CLASS, ("SaveLoad+Probe", 2)),
        ("currentModulePreset", K_OBJECT), ("workshopPresetName", K_STRING), ("extraMember", K_PRIM, P_BYTE),
    ]
    w.class_mt(1, ROOT, members)
    # values, in declared order
    w.obj_string(10, "  ab12cd  ")
    w.obj_string(11, "Tower Player")
    w.prim(P_INT32, 260).prim(P_INT32, 28).prim(P_INT64, 1234567)
    w.prim(P_DATETIME, datetime_raw(1, TICKS_2024))
    for oid in (20, 21, 22, 23):
        w.ref(oid)
    w.prim(P_INT32, 5)
    w.ref(24)
    for oid in (25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35):
        w.ref(oid)
    w.prim(P_DOUBLE, 1.5e15).prim(P_INT32, 1200).prim(P_INT64, 77).prim(P_UINT32, 4000000000)
    w.ref(36)
    w.prim(P_INT32, 14).prim(P_TIMESPAN, -36000000000).prim(P_DATETIME, datetime_raw(0, TICKS_2024))
    w.ref(37).ref(38).ref(39).ref(40).ref(41).ref(42)
    w.ref(11)  # the same string again, by reference
    w.prim(P_BYTE, 9)
    # referenced objects, top level
    w.array_prim(20, P_INT32, [3, 1, 7] + [0] * 39)  # 42 cards: two beyond the catalogue
    w.array_prim(21, P_INT32, [10, 0, 2])
    w.array_prim(22, P_BOOL, [True, False, True])
    w.array_prim(23, P_BOOL, [True, False, False])
    w.array_string(24, 3).obj_string(50, "Main").null().ref(11)
    w.array_prim(25, P_INT32, [100, 99, 4, 12, 0, 6])
    w.array_prim(26, P_SINGLE, [0.1, 1.5, 0.0, 1.0, -0.1, 0.25])
    w.array_prim(27, P_DATETIME, [datetime_raw(1, TICKS_2024), datetime_raw(2, TICKS_2024), 0, 0, 0, 0])
    w.array_prim(28, P_INT32, [3, -1, 5, 5])
    w.array_prim(29, P_BOOL, [True, False, True, True])
    w.array_prim(30, P_DOUBLE, [2.0, 1.0, 1.5, 1.0])
    w.array_prim(31, P_DOUBLE, [60.0, 0.0, 1.25, 0.0])
    # a generic list: _items has 4 slots, _size 3
    w.class_mt(32, "System.Collections.Generic.List`1[[SaveLoad+LabRecord, Assembly-CSharp]]",
               [("_items", K_CLASS, ("SaveLoad+LabRecord[]", 2)), ("_size", K_PRIM, P_INT32),
                ("_version", K_PRIM, P_INT32)], system=True)
    w.ref(43).prim(P_INT32, 3).prim(P_INT32, 9)
    w.array_prim(33, P_INT32, [6000, 5])
    w.array_prim(34, P_INT32, [120])
    w.array_prim(35, P_BOOL, [True, False])
    w.binary_array(36, 2, [2, 3], K_PRIM, P_INT32)  # rank 2
    for v in (1, 2, 3, 4, 5, 6):
        w.prim(P_INT32, v)
    w.binary_array(37, 3, [2], K_PRIM, P_INT16, lower=[1])  # one dimension starting at 1
    w.prim(P_INT16, -5).prim(P_INT16, 5)
    w.array_string(38, 2).ref(50).obj_string(51, "Armor")
    w.array_object(39, 4).member_prim(P_INT32, 7).nulls(2).member_prim(P_DOUBLE, float("nan"))
    probe = [("b", K_PRIM, P_BOOL), ("u8", K_PRIM, P_BYTE), ("ch", K_PRIM, P_CHAR), ("dec", K_PRIM, P_DECIMAL),
             ("d", K_PRIM, P_DOUBLE), ("i16", K_PRIM, P_INT16), ("i32", K_PRIM, P_INT32), ("i64", K_PRIM, P_INT64),
             ("i8", K_PRIM, P_SBYTE), ("f", K_PRIM, P_SINGLE), ("ts", K_PRIM, P_TIMESPAN),
             ("dt", K_PRIM, P_DATETIME), ("u16", K_PRIM, P_UINT16), ("u32", K_PRIM, P_UINT32),
             ("u64", K_PRIM, P_UINT64), ("s", K_PRIM, P_STRING), ("ninf", K_PRIM, P_DOUBLE),
             ("self", K_OBJECT), ("root", K_OBJECT)]
    w.class_mt(40, "SaveLoad+Probe", probe)
    w.prim(P_BOOL, True).prim(P_BYTE, 255).prim(P_CHAR, "\u20ac").prim(P_DECIMAL, "12.50")
    w.prim(P_DOUBLE, 0.1).prim(P_INT16, -32768).prim(P_INT32, -2147483648).prim(P_INT64, -(2 ** 63))
    w.prim(P_SBYTE, -128).prim(P_SINGLE, 0.1).prim(P_TIMESPAN, 600000000)
    w.prim(P_DATETIME, datetime_raw(3, 5)).prim(P_UINT16, 65535).prim(P_UINT32, 2 ** 32 - 1)
    w.prim(P_UINT64, 2 ** 64 - 1).prim(P_STRING, "inline").prim(P_DOUBLE, float("-inf"))
    w.ref(40).ref(1)
    # the same class again, by its metadata id
    w.class_with_id(41, 40)
    w.prim(P_BOOL, False).prim(P_BYTE, 0).prim(P_CHAR, "A").prim(P_DECIMAL, "0").prim(P_DOUBLE, 2.5)
    w.prim(P_INT16, 1).prim(P_INT32, 2).prim(P_INT64, 3).prim(P_SBYTE, 4).prim(P_SINGLE, 5.0).prim(P_TIMESPAN, 6)
    w.prim(P_DATETIME, 7).prim(P_UINT16, 8).prim(P_UINT32, 9).prim(P_UINT64, 10).prim(P_STRING, "again")
    w.prim(P_DOUBLE, 1.0).null().ref(40)
    w.obj_string(42, "preset-A")
    # the list's backing array: class elements, the second reusing the first's metadata
    w.binary_array(43, 0, [4], K_CLASS, ("SaveLoad+LabRecord", 2))
    w.class_mt(60, "SaveLoad+LabRecord", [("LabNumber", K_PRIM, P_INT32), ("Level", K_PRIM, P_INT32),
                                         ("DateCompleted", K_PRIM, P_DATETIME)])
    w.prim(P_INT32, 1).prim(P_INT32, 10).prim(P_DATETIME, datetime_raw(1, TICKS_2024))
    w.class_with_id(61, 60).prim(P_INT32, 0).prim(P_INT32, 3).prim(P_DATETIME, 0)
    w.class_with_id(62, 60).prim(P_INT32, 999).prim(P_INT32, 1).prim(P_DATETIME, datetime_raw(2, 1))
    w.null()
    w.end()
    return w.bytes()


def minimal(members=None, values=None, extra=b"", root_name=ROOT, root=1, end=True):
    """Header, library, a root class and whatever else is given; members default to one Int32."""
    if members is None:
        members, values = [("x", K_PRIM, P_INT32)], W().prim(P_INT32, 1).bytes()
    w = W().header(root=root).library(2).class_mt(1, root_name, members).raw(values).raw(extra)
    if end:
        w.end()
    return w.bytes()


def one_member(kind, extra_type, value):
    """A root whose one member "m" holds `value` (raw bytes written as the member value)."""
    m = ("m", kind, extra_type) if extra_type is not None else ("m", kind)
    return minimal([m], value)


def ref_member(target_records, name="coins"):
    """A root member `name` that refers to object 100, defined by `target_records`."""
    return minimal([(name, K_OBJECT)], W().ref(100).bytes(), target_records)


def chain(n):
    """coins -> object 100 -> object 101 -> ... n objects, each a class with one reference."""
    w = W()
    w.class_mt(100, "SaveLoad+Link", [("next", K_OBJECT)]).ref(101 if n > 1 else 100)
    for i in range(1, n):
        w.class_with_id(100 + i, 100)
        w.ref(100 + i + 1) if i + 1 < n else w.null()
    return ref_member(w.bytes())


def nested_inline(levels):
    """Root member "m" holds an object whose member holds an object ... `levels` deep, inline."""
    w = W().class_mt(100, "SaveLoad+Box", [("c", K_OBJECT)])
    for i in range(1, levels):
        w.class_with_id(100 + i, 100)
    w.null()
    return minimal([("m", K_OBJECT)], w.bytes())


def list_member(size, items):
    """completedLabs as a generic list with the given _size and _items value bytes."""
    w = W().class_mt(100, "System.Collections.Generic.List`1[[System.Int32]]",
                     [("_items", K_PRIMARRAY, P_INT32), ("_size", K_PRIM, P_INT32)], system=True)
    w.raw(items).prim(P_INT32, size)
    return ref_member(w.bytes(), "completedLabs")


def exact_size(total):
    """A save whose stream is exactly `total` bytes: one big string member padded to fit."""
    head = W().header().library(2).class_mt(1, ROOT, [("userName", K_STRING)]).u8(OBJ_STRING).i32(5).bytes()
    # the string's length prefix takes 4 bytes at these sizes; MessageEnd takes 1
    n = total - len(head) - 4 - 1
    assert len(varint(n)) == 4
    return head + varint(n) + b"a" * n + bytes([MESSAGE_END])


def cases():
    ok = None
    rows = []

    def add(name, data, error, compress=True):
        rows.append((name, gz(data) if compress else data, error))

    # input acceptance
    good = gz(minimal())
    add("one byte", b"\x1f", "Expected gzip-compressed playerInfo.dat", False)
    add("wrong magic", b"\x1f\x8c" + good[2:], "Expected gzip-compressed playerInfo.dat", False)
    add("cut member", good[:-3], "Save gzip stream is incomplete or corrupt", False)
    add("trailing byte", good + b"\x00", "Trailing compressed save data", False)
    add("second member", good + gz(b"x"), "Trailing compressed save data", False)
    add("compressed over 16 MiB", b"\x1f\x8b" + b"\x00" * (16 * 1024 * 1024 - 1), "Compressed save exceeds 16 MiB",
        False)
    add("decoded exactly 16 MiB", exact_size(16 * 1024 * 1024), ok)
    add("decoded one byte over", exact_size(16 * 1024 * 1024 + 1), "Decoded save exceeds 16 MiB")
    # the stream
    add("empty stream", b"", "Truncated save record at byte 0")
    add("no header", b"\x01" + minimal()[1:], "Expected NRBF stream header")
    add("header cut after RootId", minimal()[:5], "Truncated save record at byte 5")
    add("version 1.1", W().header(minor=1).bytes() + minimal()[17:], "Unsupported NRBF version")
    add("version 2.0", W().header(major=2).bytes() + minimal()[17:], "Unsupported NRBF version")
    add("bytes after MessageEnd", minimal() + b"\x0b", "Trailing NRBF records")
    add("no MessageEnd", minimal(end=False), "Truncated save record at byte %d" % len(minimal(end=False)))
    add("unresolved unselected reference", minimal([("unselected", K_OBJECT)], W().ref(77).bytes()),
        "Unresolved save reference")
    add("root of another class", minimal(root_name="SaveLoad+Other"), "Save root is not SaveLoad+PlayerData")
    add("root id missing", minimal(root=9), "Save root is not SaveLoad+PlayerData")
    add("root is a string", W().header(root=5).obj_string(5, "x").end().bytes(), "Save root is not SaveLoad+PlayerData")
    # records
    # the innermost object's null member is the deepest record
    add("records down to depth 100", nested_inline(99), ok)
    add("a record at depth 101", nested_inline(100), "Save record depth/count exceeded")
    many = W().array_object(100, 125000).nulls(125000).bytes()
    over = W().array_object(100, 125000).raw(bytes([OBJ_NULL]) * 125000).array_object(101, 125000) \
        .raw(bytes([OBJ_NULL]) * 125000).bytes()
    add("null runs keep records few", minimal(extra=many), ok)
    add("over 250,000 records", minimal([], b"", over), "Save record depth/count exceeded")
    for t in (2, 3, 18, 255):
        add("record type %d" % t, minimal(extra=bytes([t])), "Unsupported save record %d" % t)
    add("unknown class metadata", minimal(extra=W().class_with_id(100, 55).bytes()), "Unknown class metadata")
    add("duplicate member name", minimal([("x", K_PRIM, P_INT32), ("x", K_PRIM, P_INT32)],
                                         W().prim(P_INT32, 1).prim(P_INT32, 2).bytes()), "Duplicate member name")
    add("unknown class library", W().header().class_mt(1, ROOT, [("x", K_PRIM, P_INT32)], lib=9)
        .prim(P_INT32, 1).end().bytes(), "Unknown class library")
    add("duplicate library", minimal(extra=W().library(2).bytes()), "Duplicate library ID")
    add("member kind 8", minimal([("x", 8)], b""), "Unsupported save member kind 8")
    add("array rank 9", minimal(extra=W().binary_array(100, 0, [1] * 9, K_PRIM, P_INT32).bytes()),
        "Unsupported save array layout")
    add("array rank 0", minimal(extra=W().binary_array(100, 0, [], K_PRIM, P_INT32).bytes()),
        "Unsupported save array layout")
    add("array layout 6", minimal(extra=W().binary_array(100, 6, [1], K_PRIM, P_INT32).bytes()),
        "Unsupported save array layout")
    add("array 500 by 501", minimal(extra=W().binary_array(100, 2, [500, 501], K_PRIM, P_BYTE).bytes()),
        "Array too large")
    whole = W().binary_array(100, 0, [125000], K_PRIM, P_BYTE).raw(b"\x00" * 125000).bytes()
    add("binary array of 125,000 uses the budget", minimal([], b"", whole), ok)
    add("binary array of 125,001", minimal([], b"", W().binary_array(100, 0, [125001], K_PRIM, P_BYTE)
                                           .raw(b"\x00" * 125001).bytes()), "Save collection budget exceeded")
    add("primitive array of 250,000", minimal([], b"", W().array_prim(100, P_BYTE, [0] * 250000).bytes()), ok)
    add("primitive array of 250,001", minimal([], b"", W().array_prim(100, P_BYTE, [0] * 250001).bytes()),
        "Save collection budget exceeded")
    add("negative length", minimal(extra=W().u8(ARRAY_PRIMITIVE).i32(100).i32(-1).u8(P_INT32).bytes()),
        "Negative collection size")
    add("null run of 0", minimal(extra=W().array_object(100, 2).u8(NULL_256).u8(0).bytes()), "Invalid null run")
    add("null run of -1", minimal(extra=W().array_object(100, 2).u8(NULL_MULTI).i32(-1).bytes()), "Invalid null run")
    add("null run past the end", minimal(extra=W().array_object(100, 3).null().nulls(3).bytes()),
        "Invalid save array end/null run")
    add("end inside an array", minimal(extra=W().array_object(100, 3).null().bytes()),
        "Invalid save array end/null run")
    add("null run as a member", minimal([("m", K_OBJECT)], W().nulls(1).bytes()),
        "Unexpected end/null run in class member")
    add("end as a member", minimal([("m", K_OBJECT)], W().end().bytes()), "Unexpected end/null run in class member")
    add("null member", minimal([("m", K_OBJECT)], W().null().bytes()), ok)
    add("duplicate object id", minimal(extra=W().obj_string(7, "a").obj_string(7, "b").bytes()),
        "Duplicate, invalid or excessive save object ID")
    add("object id 0", minimal(extra=W().obj_string(0, "a").bytes()), "Duplicate, invalid or excessive save object ID")
    add("negative object id", minimal(extra=W().obj_string(-3, "a").bytes()), ok)
    # values
    add("string length over five bytes", one_member(K_STRING, None, W().u8(OBJ_STRING).i32(5)
                                                    .raw(b"\xff\xff\xff\xff\x08").bytes()), "Invalid string length")
    head = minimal([("m", K_STRING)], W().u8(OBJ_STRING).i32(5).bytes(), end=False)
    add("string of 16 MiB announced", head + b"\x80\x80\x80\x08", "Truncated save record at byte %d" % (len(head) + 4))
    add("string over 16 MiB", head + b"\x81\x80\x80\x08", "Save string too large")
    add("invalid UTF-8", one_member(K_STRING, None, W().obj_string(5, b"\xc3\x28").bytes()), "Invalid UTF-8 in save")
    add("Boolean 2", one_member(K_PRIM, P_BOOL, b"\x02"), "Invalid Boolean")
    for lead in (b"\xc0\x80", b"\xf5\x80\x80\x80", b"\x80"):
        add("Char %s" % lead.hex(), one_member(K_PRIM, P_CHAR, lead), "Invalid character")
    add("Char broken tail", one_member(K_PRIM, P_CHAR, b"\xe2\x28\xac"), "Invalid character")
    for t in (0, 4, 17, 19):
        add("primitive %d" % t, one_member(K_PRIM, t, b"\x00" * 8), "Unsupported save primitive %d" % t)
    # expansion
    add("chain of 50", chain(50), ok)
    add("chain of 51", chain(51), "Save graph expansion limit exceeded")
    big = W().obj_string(100, "s" * 300).array_object(101, 249990)
    for _ in range(249990):
        big.ref(100)
    add("shared string expanded 250,000 times",
        minimal([("userName", K_OBJECT)], W().ref(101).bytes(), big.bytes()), "Save graph expansion limit exceeded")
    add("list size 3 of 4", list_member(3, W().array_prim(101, P_INT32, [1, 2, 3, 4]).bytes()), ok)
    add("list size 4 of 4", list_member(4, W().array_prim(101, P_INT32, [1, 2, 3, 4]).bytes()), ok)
    add("list size 0 of 0", list_member(0, W().array_prim(101, P_INT32, []).bytes()), ok)
    add("list size 5 of 4", list_member(5, W().array_prim(101, P_INT32, [1, 2, 3, 4]).bytes()),
        "List size exceeds capacity")
    add("list size -1", list_member(-1, W().array_prim(101, P_INT32, [1]).bytes()), "Invalid List size")
    add("list without items", list_member(0, W().null().bytes()), "Invalid List backing array")
    return rows


def small():
    """A compact save touching most record kinds: the seed of the mutation table."""
    w = W().header().library(2)
    w.class_mt(1, ROOT, [("playfabID", K_STRING), ("cardLevel", K_PRIMARRAY, P_INT32), ("userName", K_OBJECT),
                         ("completedLabs", K_OBJECT), ("coins", K_PRIM, P_DOUBLE), ("gems", K_OBJECT)])
    w.obj_string(2, "P1").ref(3).ref(2).ref(4).prim(P_DOUBLE, 2.5).ref(5)
    w.array_prim(3, P_INT32, [1, 2, 3])
    w.class_mt(4, "System.Collections.Generic.List`1[[X]]", [("_items", K_OBJARRAY), ("_size", K_PRIM, P_INT32)],
               system=True).ref(6).prim(P_INT32, 1)
    w.array_object(5, 3).member_prim(P_INT16, 5).nulls(1).obj_string(7, "x")
    w.array_object(6, 2).class_mt(8, "SaveLoad+LabRecord", [("LabNumber", K_PRIM, P_INT32)]).prim(P_INT32, 2).null()
    w.end()
    return w.bytes()


def full():
    """A save whose card, research and workshop arrays are as long as the game's own lists (40
    cards, 260 research, 17, 18 and 13 workshop upgrades), every level set."""
    lists = [("cardLevel", 40), ("researchLevel", 260), ("upgradeWorkshopLevel", 17),
             ("upgradeWorkshopDefenseLevel", 18), ("upgradeWorkshopUtilityLevel", 13)]
    w = W().header(root=1).library(2)
    w.class_mt(1, ROOT, [("playfabID", K_STRING), ("dataVersion", K_PRIM, P_INT32), ("cardUnlocked", K_PRIMARRAY, P_BOOL)]
               + [(name, K_PRIMARRAY, P_INT32) for name, _ in lists])
    w.obj_string(2, "FULL01").prim(P_INT32, 28)
    for i in range(len(lists) + 1):
        w.ref(3 + i)
    w.array_prim(3, P_BOOL, [True] * 40)
    for i, (_, n) in enumerate(lists):
        w.array_prim(4 + i, P_INT32, [1 + k % 7 for k in range(n)])
    w.end()
    return w.bytes()


def bench():
    """A save with a stream of about 5 MB that stays within the element budget: long texts,
    large primitive arrays and a list of a thousand lab records."""
    w = W().header(root=1).library(2)
    w.class_mt(1, ROOT, [("playfabID", K_STRING), ("dataVersion", K_PRIM, P_INT32),
                         ("cardLevel", K_PRIMARRAY, P_INT32), ("researchLevel", K_PRIMARRAY, P_INT32),
                         ("researchPercentComplete", K_PRIMARRAY, P_DOUBLE), ("slotLevels", K_PRIMARRAY, P_INT32),
                         ("moduleEquipped", K_STRARRAY), ("completedLabs", K_OBJECT)])
    w.obj_string(2, "BENCH01").prim(P_INT32, 28).ref(3).ref(4).ref(5).ref(6).ref(7).ref(8)
    w.array_prim(3, P_INT32, list(range(40)))
    w.array_prim(4, P_INT32, [i % 100 for i in range(260)])
    w.array_prim(5, P_DOUBLE, [i / 60000 for i in range(60000)])
    w.array_prim(6, P_INT32, list(range(50000)))
    w.array_string(7, 40)
    for i in range(40):
        w.obj_string(100 + i, ("module %d " % i) * 11000)
    w.class_mt(8, "System.Collections.Generic.List`1[[SaveLoad+LabRecord]]",
               [("_items", K_CLASS, ("SaveLoad+LabRecord[]", 2)), ("_size", K_PRIM, P_INT32)], system=True)
    w.ref(9).prim(P_INT32, 1000)
    w.binary_array(9, 0, [1000], K_CLASS, ("SaveLoad+LabRecord", 2))
    w.class_mt(1000, "SaveLoad+LabRecord", [("LabNumber", K_PRIM, P_INT32), ("Level", K_PRIM, P_INT32),
                                           ("DateCompleted", K_PRIM, P_DATETIME)])
    w.prim(P_INT32, 0).prim(P_INT32, 1).prim(P_DATETIME, datetime_raw(1, TICKS_2024))
    for i in range(1, 1000):
        w.class_with_id(1000 + i, 1000).prim(P_INT32, i % 260).prim(P_INT32, i).prim(P_DATETIME,
                                                                                   datetime_raw(1, TICKS_2024 + i))
    w.end()
    return w.bytes()


def main():
    if sys.argv[1] == "--bench":
        data = bench()
        with open(sys.argv[2], "wb") as f:
            f.write(gz(data))
        print(len(data))
        return
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    table = []
    for i, (name, data, error) in enumerate(cases()):
        file = "case-%03d.bin" % i
        with open(os.path.join(out, file), "wb") as f:
            f.write(data)
        table.append({"name": name, "file": file, "error": error})
    with open(os.path.join(out, "cases.json"), "w") as f:
        json.dump(table, f, indent=1)
    with open(os.path.join(out, "realistic.dat"), "wb") as f:
        f.write(gz(realistic()))
    with open(os.path.join(out, "small.dat"), "wb") as f:
        f.write(gz(small()))
    with open(os.path.join(out, "full.dat"), "wb") as f:
        f.write(gz(full()))
    with open(os.path.join(out, "empty.dat"), "wb") as f:
        f.write(gz(minimal([], b"")))


if __name__ == "__main__":
    main()
