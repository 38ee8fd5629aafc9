#!/usr/bin/python3
"""The soak check's RadioText judgement on made-up streams: the new text must
start at the first item boundary that lies two seconds or more after the send
(or before it) and be whole within that item's transmission."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "soak"))
import check  # noqa: E402

GROUP = 0.0875789        # seconds of one RDS group
SEND = 10.0


def stream(switch_item, items=12, whole_delay=None, cut_at=None):
    """A stream clocked in microseconds: PS and RadioText groups one to one, so
    a RadioText item (16 segments) takes 32 groups; items from SWITCH_ITEM on
    carry the new text under the other A/B flag. The receiver reports the new
    text whole at its last non-blank segment (or WHOLE_DELAY seconds after the
    item's start); CUT_AT ends the records there."""
    old, new = ("OLD TEXT" + " " * 64)[:64], ("NEW TEXT" + " " * 64)[:64]
    segments, flags, rt = [], [], []
    for i in range(items):
        text = new if switch_item is not None and i >= switch_item else old
        start = (1 + 32 * i) * GROUP
        for seg in range(16):
            t = start + 2 * seg * GROUP
            if cut_at is not None and t >= cut_at:
                break
            c = int(round(t * 1e6))
            segments.append((c, seg, text[4 * seg:4 * seg + 4]))
            if seg == 0 and (i == 0 or i == switch_item):
                flags.append((c, 1 if text is new else 0))
            if text is new and i == switch_item and seg == 1 and whole_delay is None:
                rt.append((c, "NEW TEXT"))
        if text is new and i == switch_item and whole_delay is not None:
            rt.append((int(round((start + whole_delay) * 1e6)), "NEW TEXT"))
    return {"segments": segments, "ab_flags": flags, "rt": rt}


def judge(s):
    to_time = lambda c: c / 1e6  # noqa: E731
    starts = check.radiotext_items(s, to_time)
    rt = [(to_time(c), text) for c, text in s["rt"]]
    return check.check_radiotext("NEW TEXT", SEND, starts, [t for t, _, _ in starts], rt)


class RadioTextBound(unittest.TestCase):
    def test_cases(self):
        # Item starts lie 2.80 s apart, the first at 0.09 s: 8.50, 11.30, 14.11, 16.91 s.
        cases = [
            ("at the first boundary after the send", 4, {}, None),
            ("at the first boundary from two seconds on", 5, {}, None),
            ("one item later", 6, {}, "new item"),
            ("never", None, {}, "never seen"),
            ("not whole in its first transmission", 5, {"whole_delay": 3.0}, "not whole"),
            ("the records end before the boundary", None, {"cut_at": 11.0}, None),
            ("the records end inside the new item", 5, {"whole_delay": 3.0, "cut_at": 16.0}, None),
        ]
        for name, switch, extra, late in cases:
            with self.subTest(name):
                result, why = judge(stream(switch, **extra))
                if late is None:
                    self.assertIsNone(why)
                else:
                    self.assertIsNotNone(why)
                    self.assertIn(late, why)
        # The figures: the new item at the boundary of 14.11 s, bound 14.11 s.
        result, _ = judge(stream(5))
        self.assertAlmostEqual(result["item"], (1 + 32 * 5) * GROUP - SEND, places=3)
        self.assertAlmostEqual(result["bound"], result["item"], places=3)
        self.assertAlmostEqual(result["missed"], (1 + 32 * 4) * GROUP - SEND, places=3)


if __name__ == "__main__":
    unittest.main()
