// The C# binding's test program, run by test_csharp.py:
//   layouts                    the records' sizes and offsets equal quorlane.h's
//   exports                    binds every declaration of Native to the library
//                              and prints their names, one a line
//   fetch HOST PORT SN OUTPUT  fetches until SN has a frame, lists the devices on
//                              standard output and writes the frame to OUTPUT:
//                              u32 frame index, head, body, then per point x, y,
//                              z, then per point three colours, float32
//   failures HOST SILENT CLOSED prints how each call failed, one a line: a fetch
//                              from a silent peer under a 0.3 s deadline, a second
//                              Render while one is open, a Render of a port with
//                              nothing listening, then a Render once the role is free
//   send HOST PORT SN FOLDER N sends FOLDER/frame-0.bin to frame-(N-1).bin as
//                              frames 0 to N-1, 25 a second, each file holding
//                              u32 head, u32 body, then six float32 per point
using System;
using System.IO;
using System.Runtime.InteropServices;
using System.Threading;
using Quorlane;

static class QuorlaneBindingTest
{
    static int Main(string[] args)
    {
        try
        {
            switch (args.Length > 0 ? args[0] : "")
            {
                case "layouts": return Layouts();
                case "exports": return Exports();
                case "fetch": return FetchOne(args[1], int.Parse(args[2]), args[3], args[4]);
                case "failures": return Failures(args[1], int.Parse(args[2]), int.Parse(args[3]));
                case "send": return SendFrames(args[1], int.Parse(args[2]), args[3], args[4], int.Parse(args[5]));
            }
            Console.Error.WriteLine("usage: layouts | exports | fetch HOST PORT SN OUTPUT | failures HOST PORT PORT" +
                                    " | send HOST PORT SN FOLDER N");
            return 2;
        }
        catch (Exception error)
        {
            Console.Error.WriteLine(error);
            return 1;
        }
    }

    // Type, field (null: the whole record's size), and the header's value.
    static readonly object[][] layout = {
        new object[] { typeof(KinectPoint), null, 9 },
        new object[] { typeof(KinectPoint), "Colour0", 6 },
        new object[] { typeof(KinectPointFrameHead), null, 8 },
        new object[] { typeof(KinectBodyRunHead), null, 8 },
        new object[] { typeof(KinectBodyRunHead), "BodyParam", 4 },
        new object[] { typeof(KinectDeviceFrame), null, 72 },
        new object[] { typeof(KinectDeviceFrame), "DataType", 10 },
        new object[] { typeof(KinectDeviceFrame), "DeviceSN", 11 },
        new object[] { typeof(KinectDeviceFrame), "DataSize", 32 },
        new object[] { typeof(KinectDeviceFrame), "FrameIndex", 36 },
        new object[] { typeof(KinectDeviceFrame), "FrameInfo", 42 },
        new object[] { typeof(KinectDeviceFrame), "FrameBuffer", 64 },
        new object[] { typeof(KinectDecodedFrame), null, 56 },
        new object[] { typeof(KinectDecodedFrame), "DataType", 1 },
        new object[] { typeof(KinectDecodedFrame), "DeviceSN", 2 },
        new object[] { typeof(KinectDecodedFrame), "FrameIndex", 16 },
        new object[] { typeof(KinectDecodedFrame), "VertexNum", 20 },
        new object[] { typeof(KinectDecodedFrame), "SecondaryVertexNum", 24 },
        new object[] { typeof(KinectDecodedFrame), "Vertices", 32 },
        new object[] { typeof(KinectDecodedFrame), "TrianglesNum", 40 },
        new object[] { typeof(KinectDecodedFrame), "Triangles", 48 },
    };

    static int Layouts()
    {
        int wrong = 0;
        foreach (object[] row in layout)
        {
            var type = (Type)row[0];
            var field = (string)row[1];
            int actual = field == null ? Marshal.SizeOf(type) : (int)Marshal.OffsetOf(type, field);
            if (actual != (int)row[2])
            {
                Console.WriteLine(type.Name + "." + (field ?? "size") + " is " + actual + ", the header has " + row[2]);
                ++wrong;
            }
        }
        Console.WriteLine("checked " + layout.Length + " sizes and offsets, " + wrong + " wrong");
        return wrong == 0 ? 0 : 1;
    }

    static int Exports()
    {
        var names = new System.Collections.Generic.List<string>();
        foreach (var method in typeof(Native).GetMethods())
        {
            if (method.GetCustomAttributes(typeof(DllImportAttribute), false).Length == 0) continue;
            Marshal.Prelink(method);  // throws when the library lacks the entry point
            names.Add(method.Name);
        }
        names.Sort(string.CompareOrdinal);
        foreach (string name in names) Console.WriteLine(name);
        return 0;
    }

    static int FetchOne(string host, int port, string sn, string output)
    {
        var lines = 0;
        Library.LogLine += line => Interlocked.Increment(ref lines);
        using (var render = new Render(host, port))
        {
            DateTime end = DateTime.UtcNow.AddSeconds(30);
            while (DateTime.UtcNow < end)
            {
                foreach (Frame frame in render.Fetch())
                {
                    if (frame.SN != sn || frame.PointCount == 0) continue;
                    Console.WriteLine("devices " + string.Join(",", render.Devices()));
                    Console.WriteLine("version " + Library.Version + " log_lines " + (lines > 0 ? "yes" : "no"));
                    Write(frame, output);
                    return 0;
                }
                Thread.Sleep(50);
            }
        }
        Console.Error.WriteLine("no frame of " + sn + " within 30 s");
        return 1;
    }

    static void Write(Frame frame, string path)
    {
        using (var writer = new BinaryWriter(File.Create(path)))
        {
            writer.Write(frame.FrameIndex);
            writer.Write((uint)frame.HeadCount);
            writer.Write((uint)frame.BodyCount);
            foreach (float value in frame.Positions) writer.Write(value);
            foreach (float value in frame.Colors) writer.Write(value);
        }
    }

    static int Failures(string host, int silentPort, int closedPort)
    {
        using (var render = new Render(host, silentPort, 0.3))
        {
            Report(() => render.Fetch());
            Report(() => new Render(host, silentPort));
        }
        Report(() => new Render(host, closedPort));
        Report(() => new Render(host, silentPort).Dispose());  // the role is free again
        return 0;
    }

    static void Report(Action action)
    {
        try
        {
            action();
            Console.WriteLine("done");
        }
        catch (QuorlaneException error)
        {
            Console.WriteLine(error.Code + " " + error.Function);
        }
        catch (RoleException)
        {
            Console.WriteLine("RoleException");
        }
    }

    static int SendFrames(string host, int port, string sn, string folder, int count)
    {
        using (var device = new Device(host, port, sn))
        {
            for (int i = 0; i < count; ++i)
            {
                using (var reader = new BinaryReader(File.OpenRead(Path.Combine(folder, "frame-" + i + ".bin"))))
                {
                    int head = (int)reader.ReadUInt32(), points = head + (int)reader.ReadUInt32();
                    float[] positions = new float[points * 3], colors = new float[points * 3];
                    for (int point = 0; point < points * 3; point += 3)
                    {
                        for (int axis = 0; axis < 3; ++axis) positions[point + axis] = reader.ReadSingle();
                        for (int channel = 0; channel < 3; ++channel) colors[point + channel] = reader.ReadSingle();
                    }
                    Console.WriteLine("sent " + device.Send(positions, colors, head, i % 2 == 1));
                }
                Thread.Sleep(40);
            }
        }
        return 0;
    }
}
