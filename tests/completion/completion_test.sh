#!/usr/bin/env bash
# The bash completion of torvek: each case is a command line up to the cursor and the
# completions expected (sorted, one blank between). Runs once with bash-completion loaded
# (as an interactive shell has it) and once with the completion alone.
# --port runs `torvek --list-ports`, here over a fake tree of serial ports (TORVEK_SYSROOT),
# so torvek must be on PATH.
# Usage: [TORVEK_COMPLETION=FILE] PATH=BUILD:$PATH bash completion_test.sh   (default: the source tree's)
here=$(cd "$(dirname "$0")" && pwd)
completion=${TORVEK_COMPLETION:-$here/../../completion/torvek}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" && touch fw.hex firmware.bin notes.txt && mkdir fwdir

# The ports: an FTDI adapter on ttyUSB0, a UART on ttyS0, no UART behind ttyS1 (type 0),
# a virtual console tty0; as Linux lays them out in /sys.
root=$work/root
usb=devices/pci0000:00/0000:00:14.0/usb1/1-1
mkdir -p "$root/sys/$usb/1-1:1.0/ttyUSB0/tty/ttyUSB0" "$root/sys/class/tty" "$root/dev/serial/by-id" \
    "$root/sys/bus/usb-serial/drivers/ftdi_sio" "$root/sys/devices/pnp0/00:04/tty/ttyS0" \
    "$root/sys/devices/platform/serial8250/tty/ttyS1" "$root/sys/devices/virtual/tty/tty0"
echo 0403 >"$root/sys/$usb/idVendor"
echo 6001 >"$root/sys/$usb/idProduct"
echo A10K1234 >"$root/sys/$usb/serial"
ln -s ../../../../../../../bus/usb-serial/drivers/ftdi_sio "$root/sys/$usb/1-1:1.0/ttyUSB0/driver"
ln -s ../../../ttyUSB0 "$root/sys/$usb/1-1:1.0/ttyUSB0/tty/ttyUSB0/device"
ln -s "../../$usb/1-1:1.0/ttyUSB0/tty/ttyUSB0" "$root/sys/class/tty/ttyUSB0"
echo 4 >"$root/sys/devices/pnp0/00:04/tty/ttyS0/type"
ln -s ../../../00:04 "$root/sys/devices/pnp0/00:04/tty/ttyS0/device"
ln -s ../../devices/pnp0/00:04/tty/ttyS0 "$root/sys/class/tty/ttyS0"
echo 0 >"$root/sys/devices/platform/serial8250/tty/ttyS1/type"
ln -s ../../../serial8250 "$root/sys/devices/platform/serial8250/tty/ttyS1/device"
ln -s ../../devices/platform/serial8250/tty/ttyS1 "$root/sys/class/tty/ttyS1"
ln -s ../../devices/virtual/tty/tty0 "$root/sys/class/tty/tty0"
by_id=$root/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0
ln -s ../../ttyUSB0 "$by_id"
export TORVEK_SYSROOT=$root
if ! type -P torvek >/dev/null; then
    echo "FAIL: torvek is not on PATH (--port completes from torvek --list-ports)"
    exit 1
fi

cases=(
    "torvek --ch|--checksum --chip"
    "torvek --re|--read --repeat --report"
    "torvek --l|--lenient --list-ports --log"
    "torvek --chip |E02 E04 E08 Z86E02 Z86E04 Z86E08"
    "torvek --chip z86e0|Z86E02 Z86E04 Z86E08"
    "torvek --topmark |PEC/SEC SL186X SL1903 SL1925 STANDARD"
    "torvek --chip E02 --topmark |SL1903 SL1925 STANDARD"
    "torvek --chip Z86E08 --topmark s|SL186X SL1903 STANDARD"
    "torvek --chip z86e04 --topmark p|PEC/SEC"
    "torvek --port co|COM1 COM2"
    "torvek --port |$by_id $root/dev/ttyS0 $root/dev/ttyUSB0 COM1 COM2 usb:A10K1234"
    "torvek --port u|usb:A10K1234"
    "torvek --port $root/dev/serial/|$by_id"
    "torvek --chip E02 --port=$root/dev/tty|$root/dev/ttyS0 $root/dev/ttyUSB0"
    "torvek --li|--list-ports"
    "torvek --do|--doctor"
    "torvek -v|-V -v -vv"
    "torvek --ver|--verbose --verify --version"
    "torvek --list-ports --j|--json"
    "torvek --format |bin hex srec"
    "torvek --options rc|rc-oscillator"
    "torvek --options rc-oscillator,w|rc-oscillator,wdt-enable"
    "torvek --options eprom-protect,eprom-|eprom-protect,eprom-protect eprom-protect,eprom-test-dsb"
    "torvek --write fw.|fw.hex"
    "torvek --verify firm|firmware.bin"
    "torvek --chip E08 --read n|notes.txt"
    "torvek --log no|notes.txt"
    "torvek fw.h|fw.hex"
    "torvek -- --|"
    "torvek --zone |"
    "torvek --serial |"
    "torvek --chip=z86e0|Z86E02 Z86E04 Z86E08"
    "torvek --chip=|E02 E04 E08 Z86E02 Z86E04 Z86E08"
    "torvek --chip=E02 --topmark=sl|SL1903 SL1925"
    "torvek --options=low-emi,eprom-p|low-emi,eprom-protect"
    "torvek --serial 7FE:|"
    "torvek --pro|--project"
    "torvek --project fw.|fw.hex"
    "torvek --project=n|notes.txt"
    "torvek --ex|--expect-sum"
    "torvek --expect-sum |"
    "torvek --max|--max-failures"
    "torvek --max-failures |"
    "torvek --st|--stop-yield"
    "torvek --stop-yield |"
    "torvek --repo|--report"
    "torvek --report --log no|notes.txt"
    "torvek --report --html no|notes.txt"
    "torvek --report --since |"
)

complete_line() {
    local line=$1
    COMP_LINE=$line
    COMP_POINT=${#line}
    # Split as bash does: "=" and ":" (of COMP_WORDBREAKS) are words of their own.
    local spaced=${line//=/ = }
    spaced=${spaced//:/ : }
    read -ra COMP_WORDS <<<"$spaced"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _torvek torvek "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    local sorted
    sorted=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | LC_ALL=C sort | tr '\n' ' ')
    echo "${sorted% }"
}

run_cases() {
    local mode=$1 status=0 c line expected got
    for c in "${cases[@]}"; do
        line=${c%%|*}
        expected=${c#*|}
        got=$(complete_line "$line")
        if [[ $got != "$expected" ]]; then
            echo "FAIL ($mode): '$line' gave '$got', expected '$expected'"
            status=1
        fi
    done
    return $status
}

status=0
(
    source "$completion"
    run_cases "completion alone"
) || status=1
bash_completion=${BASH_COMPLETION:-/usr/share/bash-completion/bash_completion}
if [[ -r $bash_completion ]]; then
    (
        source "$bash_completion"
        source "$completion"
        run_cases "with bash-completion"
    ) || status=1
else
    echo "bash-completion not installed: checked the completion alone"
fi
[[ $status -eq 0 ]] && echo "completion: all cases passed"
exit $status
