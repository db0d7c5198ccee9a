#!/usr/bin/env python3
"""Crafted answers to the echo requests that reach one address, for the ping probe's tests.

Runs in the server's namespace, whose kernel is told not to answer echoes itself, and answers
each request as the mode says:
  decoys       a reply carrying the previous sequence number (a late reply), a reply with the
               right identifier and sequence from another address (a foreign one), and only
               after --delay-ms the real reply;
  unreachable  a destination-unreachable message from another address (a router on the path)
               quoting the request, as routers send them: identifier and sequence only in the
               quoted datagram.
Prints "ready" once it listens.
"""
import argparse
import sys
import time

from scapy.all import AsyncSniffer, ICMP, IP, conf

parser = argparse.ArgumentParser()
parser.add_argument("--iface", required=True)
parser.add_argument("--address", required=True, help="the address whose requests it answers")
parser.add_argument("--foreign", required=True, help="the other address decoys come from")
parser.add_argument("--mode", choices=["decoys", "unreachable"], required=True)
parser.add_argument("--delay-ms", type=int, default=300)
args = parser.parse_args()

conf.verb = 0
out = conf.L3socket()


def answer(packet):
    ip, icmp = packet[IP], packet[ICMP]
    payload = bytes(icmp.payload)
    if args.mode == "decoys":
        late = (icmp.seq - 1) & 0xFFFF
        out.send(IP(src=ip.dst, dst=ip.src) / ICMP(type=0, id=icmp.id, seq=late) / payload)
        out.send(IP(src=args.foreign, dst=ip.src) / ICMP(type=0, id=icmp.id, seq=icmp.seq) / payload)
        time.sleep(args.delay_ms / 1000)
        out.send(IP(src=ip.dst, dst=ip.src) / ICMP(type=0, id=icmp.id, seq=icmp.seq) / payload)
    else:
        quoted = bytes(ip)[: ip.ihl * 4 + 8]
        out.send(IP(src=args.foreign, dst=ip.src) / ICMP(type=3, code=1) / quoted)


def is_request(packet):
    return (IP in packet and ICMP in packet and packet[IP].dst == args.address
            and packet[ICMP].type == 8)


sniffer = AsyncSniffer(iface=args.iface, store=False, lfilter=is_request, prn=answer,
                       started_callback=lambda: print("ready", flush=True))
sniffer.start()
sys.stdin.read()  # the test closes standard input (or ends the process) when it is done
