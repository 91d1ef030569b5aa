#!/usr/bin/python3
"""Writes the four feedback sounds into resources/sounds: a marimba-like and a bubble-like
theme, each with a start sound (rising) and a stop sound (falling). 44.1 kHz mono 16-bit PCM.

Run with Debian's /usr/bin/python3 (numpy): tools/make_sounds.py [output folder]"""
import os
import sys
import wave

import numpy as np

RATE = 44100


def envelope(n, attack, decay):
    t = np.arange(n) / RATE
    env = np.exp(-t / decay)
    a = int(attack * RATE)
    env[:a] *= np.linspace(0.0, 1.0, a, endpoint=False)
    return env


def marimba_note(freq, length):
    n = int(length * RATE)
    t = np.arange(n) / RATE
    # A struck bar: the fundamental, a soft fourth partial and a quickly fading tenth partial.
    tone = (np.sin(2 * np.pi * freq * t)
            + 0.25 * np.sin(2 * np.pi * 4.0 * freq * t) * np.exp(-t / 0.03)
            + 0.08 * np.sin(2 * np.pi * 9.9 * freq * t) * np.exp(-t / 0.01))
    return tone * envelope(n, 0.002, 0.09)


def bubble(f0, f1, length):
    n = int(length * RATE)
    t = np.arange(n) / RATE
    freq = f0 * (f1 / f0) ** (t / length)  # exponential glide
    phase = 2 * np.pi * np.cumsum(freq) / RATE
    tone = np.sin(phase) + 0.15 * np.sin(2 * phase)
    return tone * envelope(n, 0.004, 0.05)


def sequence(notes, gap):
    out = np.zeros(int((gap * (len(notes) - 1)) * RATE) + max(len(x) for x in notes))
    for i, note in enumerate(notes):
        start = int(i * gap * RATE)
        out[start:start + len(note)] += note
    return out


def write(path, signal):
    fade = int(0.005 * RATE)
    signal = signal.copy()
    signal[-fade:] *= np.linspace(1.0, 0.0, fade)
    signal = 0.8 * signal / np.max(np.abs(signal))
    pcm = (signal * 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm.tobytes())


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "resources", "sounds")
    os.makedirs(out, exist_ok=True)
    c5, e5, g5 = 523.25, 659.25, 783.99
    write(os.path.join(out, "marimba_start.wav"),
          sequence([marimba_note(c5, 0.3), marimba_note(g5, 0.3)], 0.08))
    write(os.path.join(out, "marimba_stop.wav"),
          sequence([marimba_note(g5, 0.3), marimba_note(e5, 0.3)], 0.08))
    write(os.path.join(out, "bubble_start.wav"), bubble(380.0, 900.0, 0.16))
    write(os.path.join(out, "bubble_stop.wav"), bubble(900.0, 380.0, 0.16))


if __name__ == "__main__":
    main()
