// Quorlane.cs - the Quorlane library from C# (Unity, Mono, .NET).
//
// Native: P/Invoke declarations of every export of quorlane.h, with its packed
// records laid out byte for byte. Render and Device: a safe API on top, with
// float arrays out, no unsafe code for the caller, IDisposable, and a
// QuorlaneException carrying the result code of a failed call.
//
// The library keeps one connection per process, so a process holds one
// Render or one Device at a time. Every call blocks until its bytes moved or
// its deadline passed: in Unity, run them off the main thread (see README.md
// beside this file). The library is libquorlane.so on Linux, quorlane.dll on
// Windows x86-64; DllImport("quorlane") finds either.
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Quorlane
{
    /// <summary>The library's result codes (KINECT_OK, KINECT_ERR_*).</summary>
    public enum ResultCode
    {
        Ok = 0,
        Send = 1,
        Recv = 2,
        Sync = 3,
        Decompress = 4,
        NoDevice = 5,
        Startup = 8,
        Bind = 9,
        Listen = 10,
        Connect = 11,
        NoObject = 12,
        FrameTooLarge = 13,
        NoMemory = 14,
        Timeout = 15,
    }

    /// <summary>A library call that returned a code other than Ok.</summary>
    public class QuorlaneException : Exception
    {
        public ResultCode Code { get; private set; }
        public string Function { get; private set; }

        public QuorlaneException(string function, int code)
            : base(function + " returned " + code + " (" + (ResultCode)code + ")")
        {
            Code = (ResultCode)code;
            Function = function;
        }

        internal static void Check(string function, int code)
        {
            if (code != (int)ResultCode.Ok) throw new QuorlaneException(function, code);
        }
    }

    /// <summary>A second Render or Device while one is open in this process.</summary>
    public class RoleException : InvalidOperationException
    {
        public RoleException(string message) : base(message) { }
    }

    /// <summary>KinectPoint: millimetres and three colour bytes, 9 bytes.</summary>
    [StructLayout(LayoutKind.Sequential, Pack = 1)]
    public struct KinectPoint
    {
        public short X, Y, Z;
        public byte Colour0, Colour1, Colour2;
    }

    /// <summary>KinectPointFrameHead: the start of a point frame, 8 bytes.</summary>
    [StructLayout(LayoutKind.Sequential, Pack = 1)]
    public struct KinectPointFrameHead
    {
        public uint HeadNum;
        public uint ProgramOwn;
    }

    /// <summary>KinectBodyRunHead: between head and body points, 8 bytes.</summary>
    [StructLayout(LayoutKind.Sequential, Pack = 1)]
    public struct KinectBodyRunHead
    {
        public uint BodyNum;
        public float BodyParam;
    }

    /// <summary>KinectDeviceFrame: a mediator's record of a device's frame, 72 bytes.</summary>
    [StructLayout(LayoutKind.Sequential, Pack = 1)]
    public struct KinectDeviceFrame
    {
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 10)] public byte[] ProgramOwn0;
        public byte DataType;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 12)] public byte[] DeviceSN;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 9)] public byte[] ProgramOwn1;
        public uint DataSize;
        public uint FrameIndex;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 2)] public byte[] ProgramOwn2;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 21)] public byte[] FrameInfo;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 1)] public byte[] ProgramOwn3;
        public IntPtr FrameBuffer;
    }

    /// <summary>KinectDecodedFrame: one fetched frame, 56 bytes.</summary>
    [StructLayout(LayoutKind.Sequential, Pack = 1)]
    public struct KinectDecodedFrame
    {
        public byte DeviceNum;
        public byte DataType;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 12)] public byte[] DeviceSN;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 2)] public byte[] Zero0;
        public uint FrameIndex;
        public uint VertexNum;
        public uint SecondaryVertexNum;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 4)] public byte[] Zero1;
        public IntPtr Vertices;
        public uint TrianglesNum;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 4)] public byte[] Zero2;
        public IntPtr Triangles;
    }

    /// <summary>KinectLogHandler: one log line, valid during the call only.</summary>
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void KinectLogHandler(IntPtr context, IntPtr line);

    /// <summary>Every export of quorlane.h, as declared there.</summary>
    public static class Native
    {
        public const string Library = "quorlane";
        public const int SNLength = 12;
        public const uint FrameCapacity = 0x21C000;
        public const uint MaxFramePoints = 245758;
        public const ulong InvalidSocket = ulong.MaxValue;

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int kinect_init_device(string serverAddress, int serverPort,
                                                    byte[] KinectSN, byte dataType);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int kinect_init_render(string serverAddress, int serverPort);

        // The render extension's options (quorlane.h).
        public const uint RenderNewFramesOnly = 0x1;
        public const uint RenderAsSent = 0x2;

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int kinect_init_render_with(string serverAddress, int serverPort,
                                                         uint options);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int kinect_render_options(out uint granted);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int kinect_init_mediator(out ulong outListenSocket, int serverPort);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int kinect_init_mediator_at(string listenAddress,
                                                         out ulong outListenSocket,
                                                         int serverPort);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int kinect_disconnect();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int kinect_set_timeouts(int receiveMs, int sendMs);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int kinect_set_log_handler(KinectLogHandler handler, IntPtr context);

        /// <summary>Static text: read it with Marshal.PtrToStringAnsi, never free it.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr kinect_version();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int kinect_send_frame_data(byte[] data, uint totalDataSize,
                                                        uint frameIndex, byte compressMethod);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int kinect_accept_and_recv_client_info(
            out ulong outClientSocket, out byte outClientType, out byte outDataType,
            [Out] byte[] outDeviceSN, out ulong outSNKey);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int kinect_recv_frame_data(ref KinectDeviceFrame frame,
                                                        ulong clientSocket);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int kinect_recv_frame_data_as_sent(ref KinectDeviceFrame frame,
                                                                ulong clientSocket,
                                                                out byte outCompressMethod);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int kinect_parse_render_cmd(out byte cmd, ulong clientSocket);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int kinect_recv_bind_device([Out] byte[] sn, ulong clientSocket);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int kinect_send_all_devices_data(ulong clientSocket, byte deviceNum,
                                                              [In] KinectDeviceFrame[] deviceFrames);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int kinect_send_available_devices(ulong clientSocket,
                                                               byte availableDeviceNum,
                                                               byte[] availableDeviceSNArray);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int kinect_list_available_devices(
            out byte outAvailableDeviceNum, [Out] byte[] outAvailableDeviceSNArray);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int kinect_bind_device(byte[] deviceSN);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int kinect_unbind_device();

        /// <summary>outKinectDataArray: free it with kinect_free_devices_data.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int kinect_fetch_all_devices_data(
            out byte outDeviceNum, out IntPtr outKinectDataArray,
            [MarshalAs(UnmanagedType.I1)] bool bDumpFrame);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int kinect_free_devices_data(IntPtr array);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int kinect_fetch_all_devices_allocated(
            out byte outDeviceNum, [MarshalAs(UnmanagedType.I1)] bool bDumpFrame);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int kinect_fetch_one_device_allocated(
            [Out] byte[] outDeviceSN, out byte outDataType, out uint outFrameIndex,
            out uint outVertexNum, [Out] float[] outVertices, out uint outSecondaryVertexNum,
            out uint outTrianglesNum, [Out] byte[] outTriangles, int deviceIdx);
    }

    /// <summary>Marks a static method that native code calls back (Unity's IL2CPP
    /// looks for an attribute of this name).</summary>
    [AttributeUsage(AttributeTargets.Method)]
    internal sealed class MonoPInvokeCallbackAttribute : Attribute
    {
        public MonoPInvokeCallbackAttribute(Type type) { }
    }

    /// <summary>The library's version and where its log lines go.</summary>
    public static class Library
    {
        private static readonly KinectLogHandler forwarder = Forward;  // kept alive
        private static readonly object routeLock = new object();
        private static bool routeChosen;

        /// <summary>Raised with each of the library's log lines, on the thread of
        /// the call that logs; handlers must be quick. By default this is where
        /// the lines go (nothing is printed), unless LogToStandardOutput was
        /// called. A handler's exception drops the line.</summary>
        public static event Action<string> LogLine;

        public static string Version
        {
            get { return Marshal.PtrToStringAnsi(Native.kinect_version()); }
        }

        /// <summary>Lets the library print its lines on standard output again,
        /// as it does with no handler; LogLine is no longer raised.</summary>
        public static void LogToStandardOutput()
        {
            Route(null);
        }

        /// <summary>Installs the default route before the first connection,
        /// unless the caller chose one.</summary>
        internal static void RouteByDefault()
        {
            lock (routeLock)
                if (!routeChosen) Route(forwarder);
        }

        private static void Route(KinectLogHandler handler)
        {
            lock (routeLock)
            {
                Native.kinect_set_log_handler(handler, IntPtr.Zero);
                routeChosen = true;
            }
        }

        [MonoPInvokeCallback(typeof(KinectLogHandler))]
        private static void Forward(IntPtr context, IntPtr line)
        {
            try
            {
                Action<string> handlers = LogLine;
                if (handlers != null) handlers(Marshal.PtrToStringAnsi(line));
            }
            catch (Exception)
            {
                // Nothing may unwind into the library: the line is dropped.
            }
        }
    }

    /// <summary>One device's fetched frame, copied out of the library.</summary>
    public sealed class Frame
    {
        public string SN { get; internal set; }
        public byte DataType { get; internal set; }
        public uint FrameIndex { get; internal set; }
        /// <summary>Head points first, then body points.</summary>
        public int HeadCount { get; internal set; }
        public int BodyCount { get; internal set; }
        /// <summary>False when the library did not decode the points (data type 0).</summary>
        public bool Decoded { get; internal set; }
        /// <summary>x, y, z per point in metres: x to the right, y up, z forward.</summary>
        public float[] Positions { get; internal set; }
        /// <summary>Three colour components per point, each in 0..1.</summary>
        public float[] Colors { get; internal set; }

        public int PointCount { get { return HeadCount + BodyCount; } }
    }

    /// <summary>The process's one connection: claimed by a Render or Device,
    /// calls serialized, released on Dispose.</summary>
    internal sealed class Connection : IDisposable
    {
        private static readonly object claimLock = new object();
        private static readonly object callLock = new object();
        private static string holder;
        private bool open;

        internal Connection(string name, double timeoutSeconds, Func<int> init, string initName)
        {
            int milliseconds = TimeoutMs(timeoutSeconds);
            lock (claimLock)
            {
                if (holder != null)
                    throw new RoleException("cannot open " + name + ": this process already has " +
                                            holder + " open, and the library keeps one " +
                                            "connection per process; dispose it first");
                holder = name;
            }
            int code;
            try
            {
                lock (callLock)
                {
                    Library.RouteByDefault();
                    Native.kinect_set_timeouts(milliseconds, milliseconds);
                    code = init();
                    if (code != 0) Native.kinect_disconnect();  // an init leaves an object behind
                }
            }
            catch (Exception)  // DllNotFoundException: the library is not where DllImport looks
            {
                Release();
                throw;
            }
            if (code != 0)
            {
                Release();
                throw new QuorlaneException(initName, code);
            }
            open = true;
        }

        private static int TimeoutMs(double seconds)
        {
            if (!(seconds >= 0))
                throw new ArgumentOutOfRangeException("timeoutSeconds", "at least 0 (0: no deadline)");
            return seconds == 0 ? 0 : (int)Math.Max(1, Math.Min(int.MaxValue, Math.Round(seconds * 1000)));
        }

        /// <summary>Runs call under the lock; after(code) too, also when it failed.</summary>
        internal T Call<T>(string function, Func<int> call, Func<int, T> after)
        {
            int code;
            T result;
            lock (callLock)
            {
                if (!open) throw new ObjectDisposedException(function, "the connection is closed");
                code = call();
                result = after(code);
            }
            QuorlaneException.Check(function, code);
            return result;
        }

        internal void Call(string function, Func<int> call)
        {
            Call(function, call, code => 0);
        }

        public void Dispose()
        {
            lock (callLock)
            {
                if (!open) return;
                Native.kinect_disconnect();
                open = false;
            }
            Release();
        }

        private static void Release()
        {
            lock (claimLock) holder = null;
        }
    }

    internal static class SerialNumbers
    {
        /// <summary>1 to 12 bytes, zero padded to the 13 the library reads 12 of.</summary>
        internal static byte[] ToBuffer(string sn)
        {
            byte[] raw = sn == null ? new byte[0] : Encoding.GetEncoding("ISO-8859-1").GetBytes(sn);
            if (raw.Length < 1 || raw.Length > Native.SNLength)
                throw new ArgumentException("an SN has 1 to 12 bytes, got \"" + sn + "\"", "sn");
            byte[] padded = new byte[Native.SNLength + 1];
            Array.Copy(raw, padded, raw.Length);
            return padded;
        }

        internal static string FromBytes(byte[] raw, int offset)
        {
            int end = Native.SNLength;
            while (end > 0 && raw[offset + end - 1] == 0) --end;
            return Encoding.GetEncoding("ISO-8859-1").GetString(raw, offset, end);
        }
    }

    /// <summary>A render client of a mediator: lists, binds and fetches.</summary>
    public sealed class Render : IDisposable
    {
        private readonly Connection connection;

        /// <summary>Connects; timeoutSeconds bounds the connect and every whole
        /// message (0: no deadline). After a Timeout, dispose this client.</summary>
        public Render(string host, int port, double timeoutSeconds = 3.0)
        {
            connection = new Connection("a Render of " + host + ":" + port, timeoutSeconds,
                                        () => Native.kinect_init_render(host, port),
                                        "kinect_init_render");
        }

        /// <summary>The SNs of the devices online at the mediator.</summary>
        public string[] Devices()
        {
            byte count = 0;
            byte[] sns = new byte[255 * Native.SNLength];
            connection.Call("kinect_list_available_devices",
                            () => Native.kinect_list_available_devices(out count, sns));
            string[] result = new string[count];
            for (int i = 0; i < count; ++i) result[i] = SerialNumbers.FromBytes(sns, i * Native.SNLength);
            return result;
        }

        /// <summary>Asks for this device's frames only.</summary>
        public void Bind(string sn)
        {
            byte[] buffer = SerialNumbers.ToBuffer(sn);
            connection.Call("kinect_bind_device", () => Native.kinect_bind_device(buffer));
        }

        /// <summary>Asks for every device's frames again.</summary>
        public void Unbind()
        {
            connection.Call("kinect_unbind_device", Native.kinect_unbind_device);
        }

        /// <summary>The latest frame of every device served.</summary>
        public Frame[] Fetch()
        {
            byte count = 0;
            IntPtr array = IntPtr.Zero;
            return connection.Call("kinect_fetch_all_devices_data",
                                   () => Native.kinect_fetch_all_devices_data(out count, out array, false),
                                   code => CopyThenFree(code, array, count));
        }

        private static Frame[] CopyThenFree(int code, IntPtr array, int count)
        {
            try
            {
                if (code != 0 || array == IntPtr.Zero) return new Frame[0];
                Frame[] frames = new Frame[count];
                int size = Marshal.SizeOf(typeof(KinectDecodedFrame));
                for (int i = 0; i < count; ++i)
                {
                    var record = (KinectDecodedFrame)Marshal.PtrToStructure(
                        new IntPtr(array.ToInt64() + (long)i * size), typeof(KinectDecodedFrame));
                    frames[i] = Copy(record);
                }
                return frames;
            }
            finally
            {
                Native.kinect_free_devices_data(array);
            }
        }

        private static Frame Copy(KinectDecodedFrame record)
        {
            bool decoded = record.Vertices != IntPtr.Zero;
            int points = decoded ? checked((int)(record.VertexNum + record.SecondaryVertexNum)) : 0;
            float[] vertices = new float[points * 6];
            if (decoded) Marshal.Copy(record.Vertices, vertices, 0, vertices.Length);
            float[] positions = new float[points * 3], colors = new float[points * 3];
            for (int i = 0; i < points; ++i)
            {
                Array.Copy(vertices, i * 6, positions, i * 3, 3);
                Array.Copy(vertices, i * 6 + 3, colors, i * 3, 3);
            }
            return new Frame
            {
                SN = SerialNumbers.FromBytes(record.DeviceSN, 0),
                DataType = record.DataType,
                FrameIndex = record.FrameIndex,
                HeadCount = decoded ? (int)record.VertexNum : 0,
                BodyCount = decoded ? (int)record.SecondaryVertexNum : 0,
                Decoded = decoded,
                Positions = positions,
                Colors = colors,
            };
        }

        public void Dispose()
        {
            connection.Dispose();
        }
    }

    /// <summary>A device uploading point frames to a mediator.</summary>
    public sealed class Device : IDisposable
    {
        private readonly Connection connection;
        private uint nextIndex;

        /// <summary>Connects as device sn; a render client decodes the points
        /// only of a dataType other than 0.</summary>
        public Device(string host, int port, string sn, byte dataType = 1,
                      double timeoutSeconds = 3.0)
        {
            byte[] buffer = SerialNumbers.ToBuffer(sn);
            connection = new Connection("a Device of " + host + ":" + port, timeoutSeconds,
                                        () => Native.kinect_init_device(host, port, buffer, dataType),
                                        "kinect_init_device");
        }

        /// <summary>Uploads one frame: positions x, y, z per point in metres
        /// (each within -32.768..32.767), colors three per point in 0..1; the
        /// first headCount points (all when negative) are head points. Returns
        /// the frame index: one more than the last frame's, from 0.</summary>
        public uint Send(float[] positions, float[] colors, int headCount = -1,
                         bool compress = false, float bodyParam = 0)
        {
            byte[] frame = PointFrame.Encode(positions, colors, headCount, bodyParam);
            uint index = nextIndex;
            connection.Call("kinect_send_frame_data",
                            () => Native.kinect_send_frame_data(frame, (uint)frame.Length, index,
                                                                (byte)(compress ? 1 : 0)));
            nextIndex = index + 1;
            return index;
        }

        public void Dispose()
        {
            connection.Dispose();
        }
    }

    /// <summary>The point frame layout, inverting a render client's decoding
    /// exactly: round(x * 1000) millimetres, round(c * 255) colour bytes.</summary>
    public static class PointFrame
    {
        public static byte[] Encode(float[] positions, float[] colors, int headCount, float bodyParam)
        {
            if (positions == null) throw new ArgumentNullException("positions");
            if (colors == null) throw new ArgumentNullException("colors");
            if (positions.Length % 3 != 0 || colors.Length != positions.Length)
                throw new ArgumentException("3 floats per point, as many colours as positions");
            int count = positions.Length / 3;
            if (count > Native.MaxFramePoints)
                throw new ArgumentException(count + " points: a frame holds at most " + Native.MaxFramePoints);
            int head = headCount < 0 ? count : headCount;
            if (head > count) throw new ArgumentOutOfRangeException("headCount");
            byte[] frame = new byte[16 + 9 * count];
            WriteU32(frame, 0, (uint)head);
            int bodyRun = 8 + 9 * head;
            WriteU32(frame, bodyRun, (uint)(count - head));
            Array.Copy(BitConverter.GetBytes(bodyParam), 0, frame, bodyRun + 4, 4);
            for (int i = 0; i < count; ++i)
            {
                int at = i < head ? 8 + 9 * i : 16 + 9 * i;
                for (int axis = 0; axis < 3; ++axis)
                {
                    int mm = Scaled(positions, i * 3 + axis, 1000, -32768, 32767, "positions");
                    frame[at + 2 * axis] = (byte)mm;
                    frame[at + 2 * axis + 1] = (byte)(mm >> 8);
                    frame[at + 6 + axis] = (byte)Scaled(colors, i * 3 + axis, 255, 0, 255, "colors");
                }
            }
            return frame;
        }

        private static int Scaled(float[] values, int at, double unit, int low, int high, string name)
        {
            double scaled = Math.Round(values[at] * unit, MidpointRounding.ToEven);
            if (!(scaled >= low && scaled <= high))
                throw new ArgumentOutOfRangeException(name, values[at], name + "[" + at + "] is outside " +
                                                      (low / unit) + ".." + (high / unit));
            return (int)scaled;
        }

        private static void WriteU32(byte[] bytes, int at, uint value)
        {
            for (int i = 0; i < 4; ++i) bytes[at + i] = (byte)(value >> (8 * i));
        }
    }
}
