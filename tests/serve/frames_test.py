"""/frames.csv against --csv: the same header and, for the frames the view
still holds, the same lines; the view holds the last 1024 frames in a
fixed ring, and keeps its records when no --csv file is written."""

import os
import tempfile
import unittest

import servelib
from servelib import wait_until

RING = 1024


def lines_of(text):
    return text.strip("\n").split("\n")


def column(lines, name):
    at = lines[0].split(",").index(name)
    return [int(line.split(",")[at]) for line in lines[1:]]


class FramesCsv(unittest.TestCase):
    def check_records(self, lines, dropped_every, fps):
        """Consecutive frames whose sequence numbers show the camera's drops."""
        index = column(lines, "index")
        sequence = column(lines, "sequence")
        self.assertEqual(index, list(range(index[0], index[0] + len(index))), "frames in order, none missing")
        steps = [b - a for a, b in zip(sequence, sequence[1:])]
        self.assertTrue(all(s >= 1 for s in steps), steps)
        # The camera drops one frame in `dropped_every`: the driver's sequence
        # runs ahead of krocap's count, which the sequence column must show.
        # The plugin traces the gaps at most once a second, summed (the first
        # at once), so the column catches up in steps and may lag by up to a
        # second's drops.
        self.assertTrue(any(s > 1 for s in steps), steps)
        per_second = -(-fps // dropped_every)
        self.assertGreaterEqual(sum(s - 1 for s in steps), len(steps) // dropped_every - 1 - per_second, steps)
        if index[0]:
            self.assertGreater(sequence[0], index[0], "drops before the oldest frame held")

    def test_the_view_shows_the_last_frames_of_the_csv_file(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "frames.csv")
            with servelib.Krocap("--sim", "fps=250;drop_every=7", "--csv", path, fps=250) as krocap:
                self.assertTrue(wait_until(lambda: krocap.state()["frames"] > RING + 300, 60), "frames came")
                before = krocap.state()["frames"]
                status, headers, body = krocap.get("/frames.csv")
                after = krocap.state()["frames"]
                krocap.finish()
            written = lines_of(open(path).read())
        self.assertEqual(status, 200)
        self.assertEqual(headers.get_content_type(), "text/csv")
        served = lines_of(body.decode())
        self.assertEqual(served[0], written[0], "one header")
        self.assertEqual(len(served) - 1, RING, "the view holds the last %d frames" % RING)
        self.check_records(served, 7, 250)
        newest = column(served, "index")[-1]
        # The newest frames served are those released by the time of the
        # request: a few buffers' worth behind the count (frames go
        # downstream in batches, and their records complete in frame order,
        # so one slow batch holds back the next: 17 behind was seen with the
        # 12 buffers and batches of 8 of the defaults).
        self.assertGreaterEqual(newest, before - 32)
        self.assertLess(newest, after)
        for line in served[1:]:
            index = int(line.split(",", 1)[0])
            self.assertEqual(line, written[index + 1], "frame %d as --csv wrote it" % index)

    def test_without_a_csv_file_the_view_keeps_its_records(self):
        with servelib.Krocap("--sim", "fps=30;drop_every=5", fps=30) as krocap:
            self.assertTrue(wait_until(lambda: krocap.state()["frames"] > 40, 20), "frames came")
            status, _, body = krocap.get("/frames.csv")
            frames = krocap.state()["frames"]
            krocap.finish()
        self.assertEqual(status, 200)
        served = lines_of(body.decode())
        self.assertEqual(served[0], "index,pts_us,duration_us,sequence,plane_bytes,frame_type,release_latency_us,"
                         "luma_min,luma_max,luma_mean,clipped_permille,repeats,picture_checks")
        self.assertEqual(column(served, "index")[0], 0, "from the first frame while fewer than %d came" % RING)
        self.assertGreaterEqual(len(served) - 1, 30)
        self.assertLessEqual(len(served) - 1, frames)
        self.check_records(served, 5, 30)
        self.assertEqual(set(column(served, "plane_bytes")), {640 * 480 * 2}, "one YUYV plane per frame")
        self.assertTrue(all(latency >= 0 for latency in column(served, "release_latency_us")))


if __name__ == "__main__":
    unittest.main()
