Attribute VB_Name = "ZelmorDll"
' Zelmor_Dll.dll for the Visual Basic host: the Declare statement of each of
' its fifteen exports, for VB6 and 32-bit VBA (the DLL is 32-bit; 64-bit
' Office cannot load it).
'
' Types: Long is int32, Single float32, Double float64. A cell is passed ByRef.
' An array is passed ByRef as its first element, e.g. Samples(0); the library
' cannot learn an array's length, so dimension every array at least as large
' as the routine uses. Two-dimensional arrays go the same way: VB stores them
' with the first index varying fastest, which is the layout the library reads.
' Per-channel arrays have 32 elements, channel numbers 0 to 31.
'
' Flags: pass 1, not True. True is -1 in VB, and the library reads -1 as clear
' everywhere: by-value flags of the acquisition routines count only when their
' lowest byte is 1, PrepareBuffers' RampMode and every Long flag cell only
' when the whole value is 1. Byte flag cells (Overload, Polarity) come back as
' 1 or 0; compare them with 1, not with True.
'
' Each export is declared by its name; its ordinal is in the comment, and
' Alias "#n" reaches the same routine.
Option Explicit

' One plot column of Signal_Build_Account: the pixel rows of its lowest and
' highest value (rows count downward, so Low is the larger number).
Public Type ZelmorTracePair
    Low As Long
    High As Long
End Type

' Ordinal 1 (Alias "#1"), 4 argument bytes. Returns Value + 1: the DLL is loaded.
Public Declare Function TestDll Lib "Zelmor_Dll.dll" (ByVal Value As Long) As Long

' Ordinal 2 (Alias "#2"), 84 argument bytes. TracePoints: ColumnCount pairs.
' RingMode: pass 1, not True.
Public Declare Function Signal_Build_Account Lib "Zelmor_Dll.dll" ( _
    ByRef FrameCount As Long, ByVal ColumnCount As Long, ByVal ZeroLine As Long, _
    ByVal PixelsPerUnit As Double, ByVal Channel As Long, ByVal BlockLength As Long, _
    ByRef ChannelOn As Long, ByRef TracePoints As ZelmorTracePair, ByVal FrameWidth As Long, _
    ByVal StartPercent As Double, ByVal EndPercent As Double, ByVal RingMode As Long, _
    ByVal RingStart As Long, ByRef Samples As Single, ByRef DcOffset As Single, _
    ByRef CalibOffset As Single, ByRef CalibScale As Single, ByRef ChannelType As Long) As Long

' Ordinal 3 (Alias "#3"), 100 argument bytes. RemoveDc, RingMode: pass 1, not
' True. Overload: a Byte cell, 1 or 0 afterwards.
Public Declare Function Account_Signal_Values Lib "Zelmor_Dll.dll" ( _
    ByVal Channel As Long, ByVal BlockLength As Long, ByRef Samples As Single, _
    ByVal FrameWidth As Long, ByRef ChannelOn As Long, ByRef ChannelType As Long, _
    ByRef ChannelRange As Long, ByRef CalibScale As Single, ByRef CalibOffset As Single, _
    ByVal RemoveDc As Long, ByVal RingMode As Long, ByVal RingStart As Long, _
    ByVal StartPercent As Double, ByVal EndPercent As Double, ByRef FirstValue As Single, _
    ByRef LastValue As Single, ByRef MaxValue As Single, ByRef PeakValue As Single, _
    ByRef MinValue As Single, ByRef DcOffset As Single, ByRef MeanValue As Single, _
    ByRef RmsValue As Single, ByRef Overload As Byte) As Long

' Ordinal 4 (Alias "#4"), 92 argument bytes. GivenMode, ComputeLevels: pass 1,
' not True. ImpellerFlagsA and ImpellerFlagsB elements: 1 selects a channel.
Public Declare Function Vertuschka Lib "Zelmor_Dll.dll" ( _
    ByRef ChannelOn As Long, ByRef ImpellerFlagsA As Long, ByRef ImpellerFlagsB As Long, _
    ByRef ChannelType As Long, ByRef ValueSlope As Single, ByRef ValueIntercept As Single, _
    ByVal FrameRate As Double, ByVal GivenMode As Long, ByRef GivenFrequency As Single, _
    ByVal ComputeLevels As Long, ByVal CountThreshold As Long, ByVal ArmLevel As Long, _
    ByRef CrossingCount As Long, ByRef PulseRate As Single, ByRef ImpellerValue As Single, _
    ByVal BlockLength As Long, ByRef Samples As Single, ByVal FrameWidth As Long, _
    ByVal StartPercent As Double, ByVal EndPercent As Double) As Long

' Ordinal 5 (Alias "#5"), 16 argument bytes. Direction 1 forward, -1 inverse.
Public Declare Function FFT Lib "Zelmor_Dll.dll" ( _
    ByRef RealPart As Double, ByRef ImagPart As Double, ByVal PointCount As Long, _
    ByVal Direction As Long) As Long

' Ordinal 6 (Alias "#6"), 52 argument bytes.
Public Declare Function AccountSpectr Lib "Zelmor_Dll.dll" ( _
    ByRef RealPart As Double, ByRef ImagPart As Double, ByRef AmplitudeSpectrum As Double, _
    ByVal PointCount As Long, ByVal AmplitudeDivisor As Single, ByVal TypeCode As Long, _
    ByRef MaxAmplitude As Double, ByRef PeakFrequency As Single, ByRef PeakPhase As Long, _
    ByVal SampleCount As Long, ByRef DcLevel As Double, ByVal FrequencyStep As Double) As Long

' Ordinal 7 (Alias "#7"), 64 argument bytes. ExpectedFrequencies has 32
' entries per row, FoundFrequencies 33; -1 marks a row without a harmonic.
Public Declare Function AccountProbe Lib "Zelmor_Dll.dll" ( _
    ByVal HarmonicCount As Long, ByVal Channel As Long, ByVal LineCount As Long, _
    ByRef HarmonicAmplitudes As Single, ByRef HarmonicPhases As Long, _
    ByRef ExpectedFrequencies As Single, ByRef FoundFrequencies As Single, _
    ByRef ChannelType As Long, ByVal Ignored As Long, ByVal FundamentalFrequency As Double, _
    ByVal FrequencyStep As Double, ByRef AmplitudeSpectrum As Double, ByRef RealPart As Double, _
    ByRef ImagPart As Double) As Long

' Ordinal 8 (Alias "#8"), 76 argument bytes.
Public Declare Function AccountDataBuildSpectr Lib "Zelmor_Dll.dll" ( _
    ByVal ColumnCount As Long, ByRef ColumnRows As Long, ByVal PlotHeight As Long, _
    ByVal PlotWidth As Long, ByVal AxisDivisions As Long, ByVal DecadeDivisions1 As Long, _
    ByVal DecadeDivisions2 As Long, ByVal DecadeDivisions3 As Long, _
    ByVal DecadeDivisions4 As Long, ByVal FrequencyStep As Double, ByVal LastLine As Long, _
    ByRef AmplitudeSpectrum As Double, ByVal AmplitudePerPixel As Double, _
    ByRef DecadeStep1 As Double, ByRef DecadeStep2 As Double, ByRef DecadeStep3 As Double, _
    ByRef DecadeStep4 As Double) As Long

' Ordinal 9 (Alias "#9"), 24 argument bytes. Always 0; writes nothing.
Public Declare Function DetectRange Lib "Zelmor_Dll.dll" ( _
    ByVal LowerLimit As Long, ByVal UpperLimit As Long, ByVal LowerOverride As Long, _
    ByVal UpperOverride As Long, ByVal Count As Long, ByRef Values As Long) As Long

' Ordinal 10 (Alias "#10"), no arguments. The common fundamental in hertz.
Public Declare Function Fmin_Account Lib "Zelmor_Dll.dll" () As Double

' Ordinal 11 (Alias "#11"), 8 argument bytes. Set both cells to 0 first: the
' routine writes 1 into a changed channel's cell and never writes 0.
Public Declare Function Detect_New_Signal Lib "Zelmor_Dll.dll" ( _
    ByRef Ch1Changed As Long, ByRef Ch2Changed As Long) As Long

' Ordinals 12 and 13 (Alias "#12", "#13"), 8 argument bytes each.
Public Declare Function BuildSignalModelCh1 Lib "Zelmor_Dll.dll" ( _
    ByVal PeriodLength As Long, ByRef ModelSamples As Double) As Long
Public Declare Function BuildSignalModelCh2 Lib "Zelmor_Dll.dll" ( _
    ByVal PeriodLength As Long, ByRef ModelSamples As Double) As Long

' Ordinal 14 (Alias "#14"), 100 argument bytes. RampMode: pass 1, not True.
' The request and transition cells count only 1 as set: request a rebuild with
' 1, not True. Keep every cell and buffer from one call to the next.
Public Declare Function PrepareBuffers Lib "Zelmor_Dll.dll" ( _
    ByRef Ch1Request As Long, ByRef Ch2Request As Long, ByRef ProducedCount As Long, _
    ByVal RampMode As Long, ByRef Ch1FadedOut As Long, ByRef Ch2FadedOut As Long, _
    ByRef Ch1FadedIn As Long, ByRef Ch2FadedIn As Long, ByRef Ch1Restored As Long, _
    ByRef Ch2Restored As Long, ByRef Ch1Length As Long, ByRef Ch2Length As Long, _
    ByVal AuxLength As Long, ByRef Ch1Position As Long, ByRef Ch2Position As Long, _
    ByRef AuxPosition As Long, ByRef Ch1Out As Double, ByRef Ch2Out As Double, _
    ByRef AuxOut As Long, ByRef Ch1Period As Double, ByRef Ch2Period As Double, _
    ByRef AuxTable As Double, ByRef Ch1Saved As Double, ByRef Ch2Saved As Double, _
    ByVal Reserved As Long) As Double

' Ordinal 15 (Alias "#15"), 100 argument bytes. WholeBlock, ComputeLevel: pass
' 1, not True. Polarity: a Byte cell, 1 for rising marks. Marks: room for 10000.
Public Declare Function Otmetchick Lib "Zelmor_Dll.dll" ( _
    ByVal WholeBlock As Long, ByRef MarkRates As Double, ByRef MarkCount As Long, _
    ByVal DeadZone As Long, ByRef Marks As Long, ByRef Polarity As Byte, _
    ByRef Threshold As Long, ByVal MinSwing As Long, ByVal StartFrame As Long, _
    ByVal EndFrame As Long, ByVal BlockLength As Long, ByRef Samples As Single, _
    ByVal ComputeLevel As Long, ByVal FrameWidth As Long, ByRef ChannelOn As Long, _
    ByRef FirstRate As Double, ByRef LastRate As Double, ByRef FirstPercent As Long, _
    ByRef LastPercent As Long, ByRef MarkerFlags As Long, ByRef ChannelType As Long, _
    ByVal FrameRate As Double, ByVal NominalRate As Double) As Long
