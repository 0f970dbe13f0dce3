"""A pymodbus serial slave for the tests of this project.

Opens the device named on the command line with the ASCII or RTU framer, serves one station
from tables given on the command line (index = wire address), prints "ready" on stdout once the
device is open, and serves until it is terminated.
"""
import argparse
import asyncio
import sys

# The Debian package of each module the slave needs, directly or through pymodbus (which only
# recommends the serial ones, so an install without recommends lacks them).
DEBIAN_PACKAGES = {
    "pymodbus": "python3-pymodbus",
    "serial": "python3-serial",
    "serial_asyncio": "python3-serial-asyncio",
}

try:
    from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                    ModbusSlaveContext)
    from pymodbus.server.async_io import ModbusSerialServer
    from pymodbus.transaction import ModbusAsciiFramer, ModbusRtuFramer
except ModuleNotFoundError as missing:
    # One line on stdout, where the test harness reads it and reports it as the failure.
    module = missing.name or "?"
    package = DEBIAN_PACKAGES.get(module.split(".")[0])
    needs = "the pymodbus slave" if module.split(".")[0] == "pymodbus" else "pymodbus"
    hint = f" (Debian package {package})" if package else ""
    print(f"error: {needs} needs the Python module {module}{hint}", flush=True)
    sys.exit(3)


def table(text):
    values = [int(v, 0) for v in text.split(",")] if text else []
    return ModbusSequentialDataBlock(0, values + [0] * max(0, 100 - len(values)))


async def serve(args):
    store = ModbusSlaveContext(di=table(args.discrete), co=table(args.coils),
                               hr=table(args.holding), ir=table(args.input), zero_mode=True)
    context = ModbusServerContext(slaves={args.station: store}, single=False)
    framer = ModbusAsciiFramer if args.framer == "ascii" else ModbusRtuFramer
    server = ModbusSerialServer(context, framer, port=args.device, baudrate=args.baud,
                                timeout=0.05)
    try:
        await server.start()
    except Exception as exc:  # pylint: disable=broad-except
        print(f"pymodbus_slave: {exc}", file=sys.stderr)
    if server.transport is None:
        print(f"pymodbus_slave: cannot open {args.device}", file=sys.stderr)
        sys.exit(2)
    print("ready", flush=True)
    await server.serve_forever()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--device", required=True)
    parser.add_argument("--framer", choices=["ascii", "rtu"], default="rtu")
    parser.add_argument("--station", type=int, default=1)
    parser.add_argument("--baud", type=int, default=9600)
    parser.add_argument("--holding", default="")
    parser.add_argument("--input", default="")
    parser.add_argument("--coils", default="")
    parser.add_argument("--discrete", default="")
    asyncio.run(serve(parser.parse_args()))


if __name__ == "__main__":
    main()
