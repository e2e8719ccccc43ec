#!/usr/bin/env python3
"""Writes the hand-made seed inputs of every fuzz target into corpus/<name>/.

Run again after changing a seed; files are named seed-*, so inputs that
fuzzing added to a corpus are left alone."""
import hashlib
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "..", "corpus")

# Must match fuzz_login.cpp.
PASSWORD = "fuzz-Passw\u00f6rd".encode()
SEED = hashlib.sha512(b"kestrova fuzz challenge").hexdigest().upper().encode()
ANSWER = b"AuthHash " + hashlib.sha512(PASSWORD + SEED).hexdigest().upper().encode()


def crc8(data):
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8C if crc & 1 else crc >> 1
    return crc


def packet(address, command, value):
    body = bytes([address, command, value])
    return b"\x55" + body + bytes([crc8(body)])


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "seed-" + name), "wb") as out:
        out.write(data)


def settings():
    board = (b'<RelayBoard Name="Workshop&#10;bench" Port="/dev/ttyUSB0">'
             b'<Relay idx="1" Name="Light" Description="Main" InitState="true"/>'
             b'<Relay idx="3" Name="Door" Description="Opener" Astabile="1"/>'
             b'<Relay idx="3" Name="Door2" Description="Later wins" Astabile="2" InitState="yes"/>'
             b'<Relay idx="9" Name="Nine" Description="ignored"/>'
             b'<Relay Name="NoIdx" Description="ignored"/>'
             b'<Input idx="8" Name="Contact" Description="Shut" IsInverted="true"/>'
             b'<Input idx=" +2" Name="Smoke" Description="x" IsInverted="false"/>'
             b'<Group><Relay idx="2" Name="Deep" Description="not read"/></Group>'
             b'</RelayBoard>')
    write("settings", "minimal", b'<S><Server Password="p" TCPPort="5000"/>'
          b'<RelayBoard Name="A" Port="COM1"/></S>')
    write("settings", "full", b'\xef\xbb\xbf<?xml version="1.0" encoding="UTF-8"?>\n<!-- c -->\n'
          b'<Settings><Server Password="s&amp;cret" TCPPort=" 5001x"/>' + board +
          b'<RelayBoard Name="B" Port="com3"/><Server Password="second"/></Settings>\n')
    write("settings", "no-password", b'<S><Server TCPPort="1"/><RelayBoard Name="A" Port="x"/></S>')
    write("settings", "no-server", b'<S><RelayBoard Name="A" Port="x"/></S>')
    write("settings", "relay-no-description",
          b'<S><Server Password=""/><RelayBoard Name="A" Port="x"><Relay idx="1" Name="n"/></RelayBoard></S>')
    write("settings", "input-no-name",
          b'<S><Server Password=""/><RelayBoard Name="A" Port="x"><Input idx="1" Description="d"/></RelayBoard></S>')
    write("settings", "board-no-port", b'<S><Server Password="p"/><RelayBoard Name="A"/></S>')
    write("settings", "empty", b"")
    write("settings", "blank", b" \n\t ")
    write("settings", "declaration-only", b'<?xml version="1.0"?>')
    write("settings", "ports", b'<S><Server Password="p" TCPPort="-2147483649"/>'
          b'<RelayBoard Name="A" Port="COM"/><RelayBoard Name="B" Port="COM 3"/>'
          b'<RelayBoard Name="C" Port="COM4x"/><RelayBoard Name="D" Port="Com-2147483648"/>'
          b'<RelayBoard Name="E" Port="XCOM1"/><RelayBoard Name="F" Port="COM99999999999999"/>'
          b'<RelayBoard Name="G" Port="/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"/></S>')
    write("settings", "numbers", b'<S><Server Password="p" TCPPort="99999999999999999999"/>'
          b'<RelayBoard Name="A" Port="p"><Relay idx="-1" Name="a" Description="b"/>'
          b'<Relay idx="0x8" Name="a" Description="b" Astabile="0x1" InitState="True"/>'
          b'<Relay idx="8" Name="a" Description="b" Astabile="-0" InitState=""/></RelayBoard></S>')
    write("settings", "malformed", b'<S><Server Password="p"><RelayBoard Name="A" Port="p"></S>')
    write("settings", "schedules", b'<S><Server Password="p" Latitude="52.52" Longitude="13.405" ClockCheck="kernel"/>'
          b'<RelayBoard Name="A" Port="x"><Relay idx="1" Name="L" Description="d"/>'
          b'<Schedule Name="lights-on" Relay="1" Action="on" Sun="sunset-15m"/>'
          b'<Schedule Name="lights-off" Relay="1" Action="off" Cron="30 23 * * *" CatchUp="true"/>'
          b'<Schedule Name="water" Relay="2" Action="on-for:1200" Cron="0 6 * * MON,WED,FRI"/>'
          b'<Schedule Name="bell" Relay="4" Action="pulse:20" Sun="sunrise+1h" Days="SAT,SUN"/>'
          b'</RelayBoard><RelayBoard Name="B" Port="y">'
          b'<Schedule Name="lights-on" Relay="8" Action="off-for:60" Cron="*/5 * * * *"/></RelayBoard></S>')
    write("settings", "schedule-faults", b'<S><Server Password="p" Latitude="-33.9" Longitude="151.2"/>'
          b'<RelayBoard Name="A" Port="x"><Schedule Name="a b" Relay="9" Action="pulse:256" Cron="0 24 * * *"'
          b' Sun="sunset+13h" Days="FUN" CatchUp="yes"/></RelayBoard></S>')
    with open(os.path.join(HERE, "..", "..", "examples", "settings.xml"), "rb") as example:
        write("settings", "example", example.read())


def commands():
    lines = [b"GetCount", b"GetCountXYZ", b"GetNames", b"GetNames 0 1 2 3", b"GetNames 255 -1 2 2 2 2 2 2 2 2 2",
             b"GetNames x", b"GetNames 99999999999", b"GetState 0 2", b"GetState", b"GetState 3 256",
             b"GetState2", b"GetState +7 -1", b"GetState 3,4", b"GetState 0 \r", b"SetState 0 255 2 7",
             b"SetState 0", b"SetState 0 1 2", b"SetPress 0 0", b"SetPress 0 3 2 9 1 1", b"SetRelea 0 0 2 4",
             b"SetReleased 0 3", b"getcount", b"Get", b"", b"SetState 0 1\nGetState 0 1 2 3 4 5 6 7",
             b"GetState " + b"0 " * 300, b"SetPress " + b"2 7 " * 140, b"GetNames " + b"2 " * 20 + b"\n" + b"1" * 50]
    for number, line in enumerate(lines):
        write("commands", "%02d" % number, line)


def numbers():
    texts = [b" 3 7", b"", b" 3 256", b" -1", b" 3 x", b" 3 \r", b" 3,4", b"5", b" +7", b" 2147483647",
             b" 2147483648", b" -2147483648", b" -2147483649", b" 00000000000000000000255", b" -300",
             b"\t1\v2\f3\r", b" 1 2\n3 4", b" -", b" +-1", b" 0x10", b" 1\x002", b" 255" * 300,
             b" 1" * 255 + b" x", b" 99999999999999999999999"]
    for number, text in enumerate(texts):
        write("numbers", "%02d" % number, text)


def login():
    def layout(chunks, stream):
        return bytes([len(chunks)]) + b"".join(struct.pack("<H", c) for c in chunks) + stream
    write("login", "answer", layout([], ANSWER + b"\n"))
    write("login", "blank-lines-then-answer", layout([1, 1], b"\n\n" + ANSWER + b"\nGetCount\n"))
    write("login", "answer-in-pieces", layout([5, 0, 100, 31], ANSWER + b"\n"))
    write("login", "lower-case", layout([], ANSWER[:9] + ANSWER[9:].lower() + b"\n"))
    write("login", "no-blank", layout([], ANSWER.replace(b"AuthHash ", b"AuthHash") + b"\n"))
    write("login", "crlf", layout([], ANSWER + b"\r\n"))
    write("login", "wrong-prefix", layout([], b"AuthHasH " + ANSWER[9:] + b"\n"))
    write("login", "overlong", layout([4000, 200], b"A" * 5000 + b"\n" + ANSWER + b"\n"))
    write("login", "full-buffer", layout([4096], b"B" * 4096 + b"x\n"))
    write("login", "closed-early", layout([3], b"Auth"))
    write("login", "empty", b"")


def answers():
    write("answers", "state", packet(1, ord("R"), 0xA5))
    write("answers", "other-address", packet(2, ord("R"), 0x01))
    write("answers", "bad-crc", packet(1, ord("R"), 0x01)[:4] + b"\x00")
    write("answers", "noise-first", b"\xf3" + packet(1, ord("R"), 0x0F))
    write("answers", "four-bytes", packet(1, ord("R"), 0x0F)[:4])
    write("answers", "not-r", packet(1, ord("T"), 0x0F))
    write("answers", "garbage", bytes([0xA5, 0x3C, 0x0F, 0xF0, 0x99]))
    write("answers", "query-echo", packet(1, ord("G"), ord("G")) + packet(1, ord("R"), 0xFF))
    write("answers", "many", b"\x55\x55" + packet(1, ord("S"), 0) + b"\x55" * 23)
    write("answers", "one", b"\x55")


def cron():
    for name, text in [
        ("every-minute", b"* * * * *"),
        ("quarter-hours", b"*/15 * * * *"),
        ("skipped-hour", b"30 2 * * *"),
        ("repeated-hour", b"0,30 1-3 * * *"),
        ("weekdays", b"0 9 * * MON-FRI"),
        ("either-day", b"0 0 13 * fri"),
        ("leap-day", b"0 12 29 2 *"),
        ("never", b"0 0 30 2 *"),
        ("steps", b"5/20 1-22/3 */7 JAN-dec/5 1/2"),
        ("lists", b"0,1,2,3,4,5,6,7,8,9,10 0-5,7,9-11 1,15,31 1,3,5,7 0,7"),
        ("blanks", b"\t 59  23\t31 12 7 "),
        ("refused", b"60 24 0 13 8"),
    ]:
        write("cron", name, text)


if __name__ == "__main__":
    settings()
    commands()
    numbers()
    login()
    answers()
    cron()
