// SPDX-License-Identifier: MIT
// The page of `oxeltool report`: style and script, all inline, so that the
// one file opens anywhere without a network. The head ends by opening a
// script block of type application/json; the report writes its JSON
// document into it as the trace streams (the same text as --json) and ends
// it with the tail, whose script reads the document and draws the page.
//
// The page is a list of sections (SECTIONS below), each a function that
// gets the model of the data and returns its element; they talk through a
// few events ("select" an exchange, "filter", "view" of the timeline). The
// timeline and the lists draw only what is in sight: a canvas for the
// lanes, rows of the exchange list made as they scroll into view, the
// frames of an exchange when it is chosen.
#pragma once

namespace oxeltool {

inline constexpr const char* kReportHead = R"HTML(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:">
<title>oxeltool report</title>
<style>
body{font:13px/1.4 system-ui,sans-serif;margin:0;color:#222;background:#fff}
header{padding:10px 16px 6px;border-bottom:1px solid #ddd;background:#f6f7f9}
h1{font-size:19px;margin:0 0 2px}h2{font-size:15px;margin:0 0 6px}h3{font-size:13px;margin:10px 0 4px}
main{padding:0 16px 24px}section{margin-top:16px}
table{border-collapse:collapse}td,th{border:1px solid #d4d4d4;padding:2px 6px;text-align:left;vertical-align:top}
th{background:#eee;font-weight:600}td.num{text-align:right;font-variant-numeric:tabular-nums}
.mono{font-family:monospace;white-space:pre-wrap;word-break:break-all}.nrc{color:#555}
.bad{color:#b00;font-weight:bold}.muted{color:#777}
a.goto{color:#1a55c4;cursor:pointer;text-decoration:underline}
#summary td:nth-child(odd){font-weight:600}#summary td:nth-child(even){min-width:110px}
.toolbar{display:flex;flex-wrap:wrap;gap:6px;align-items:center;margin:4px 0}
.toolbar button{font:12px system-ui,sans-serif;padding:2px 9px;border:1px solid #aaa;background:#fff;border-radius:3px;cursor:pointer}
.toolbar button:hover{background:#eef3ff}
.toolbar select,.toolbar input{font:12px system-ui,sans-serif;padding:2px 4px}
#search{width:330px}
.legend span{display:inline-block;margin-right:12px;font-size:12px}
.sw{display:inline-block;width:12px;height:10px;margin-right:4px;vertical-align:middle}
.tl{position:relative;user-select:none}.tl canvas{display:block}
#timeline{cursor:crosshair}#overview{cursor:pointer}
#timeline-lanes{max-height:62vh;overflow-y:auto;border:1px solid #ddd;border-width:0 1px}
#overview-box,#load-box{border:1px solid #ddd}
#selection{position:absolute;top:0;bottom:0;background:rgba(59,111,216,.18);border:1px solid #3b6fd8;display:none;pointer-events:none}
#tip{position:fixed;display:none;background:#222;color:#fff;font:12px monospace;padding:4px 6px;border-radius:3px;pointer-events:none;z-index:9;max-width:520px;white-space:pre-wrap}
.split{display:flex;gap:12px;align-items:flex-start;flex-wrap:wrap}
#exchange-pane{flex:5 1 740px;min-width:600px}
#exchange-detail{flex:4 1 560px;min-width:420px;max-height:640px;overflow:auto;border:1px solid #ddd;padding:6px 8px;background:#fcfcfd}
.rows-head,.row{display:grid;grid-template-columns:40px 72px 92px 140px minmax(64px,1fr) minmax(80px,1.1fr) 80px 70px minmax(56px,1fr);column-gap:5px;align-items:center;padding:0 5px;font-size:12px}
.rows-head{font-weight:600;background:#eee;border:1px solid #d4d4d4;height:22px}
.rows-head span,.row span{overflow:hidden;white-space:nowrap;text-overflow:ellipsis}
#exchange-list{height:440px;overflow-y:auto;position:relative;border:1px solid #d4d4d4;border-top:0}
.row{position:absolute;left:0;right:0;height:22px;border-bottom:1px solid #eee;cursor:pointer;box-sizing:border-box}
.row:hover{background:#f2f6ff}.row.selected{background:#dbe6ff}
.row.negative{background:#fde8e8}.row.unanswered{background:#fff4d6}.row.negative.selected,.row.unanswered.selected{background:#dbe6ff}
.row.inner span:first-child{padding-left:14px}
.row.transfer{display:block;background:#eef5ee;font-weight:600;line-height:21px}
.row .hex{font-family:monospace}
#frames td{font-family:monospace;font-size:12px;padding:1px 5px;white-space:nowrap}#frames td.bytes{white-space:normal;min-width:180px}
#frames tr.late td{background:#fde8e8}
#conformance td.pass{background:#e3f4e6}#conformance td.fail{background:#fde8e8;font-weight:bold}#conformance td.na{background:#eee}
#conformance details{margin:2px 0}#conformance pre{margin:2px 0;font-size:11px}
#frames .all{display:none}#frames td.open .all{display:inline}#frames td.open .short{display:none}#frames td.more{cursor:pointer}
.detail-grid td:first-child{font-weight:600;white-space:nowrap}
svg{background:#fafafa;border:1px solid #ddd}
</style></head><body>
<header><h1>oxeltool report</h1><div id="source"></div><div id="start"></div></header>
<main id="report"></main>
<div id="tip"></div>
<script type="application/json" id="report-data">)HTML";

inline constexpr const char* kReportTail = R"HTML(</script>
<script>
(function(){
'use strict';
var D=JSON.parse(document.getElementById('report-data').textContent),S=D.summary;

// ------------------------------------------------------------ helpers
function esc(s){return String(s).replace(/[&<>"]/g,function(c){return{'&':'&amp;','<':'&lt;','>':'&gt;','"':'&quot;'}[c];});}
function make(tag,cls,html){var e=document.createElement(tag);if(cls)e.className=cls;if(html!==undefined)e.innerHTML=html;return e;}
function ms(v){return v===null||v===undefined?'':v.toFixed(3)+' ms';}
function sec(t){return t.toFixed(6)+' s';}
function spanText(d){return d>=1?d.toFixed(3)+' s':d>=1e-3?(d*1e3).toFixed(3)+' ms':(d*1e6).toFixed(1)+' \u00b5s';}
function rate(v){return v>=1e6?(v/1e6).toFixed(2)+' MB/s':v>=1e3?(v/1e3).toFixed(1)+' kB/s':v.toFixed(0)+' B/s';}
function spaced(hex){return hex.replace(/(..)(?!$)/g,'$1 ');}
function section(id,title){var s=make('section');s.id=id;s.appendChild(make('h2','',esc(title)));return s;}
function lower(a,x,key){var lo=0,hi=a.length;while(lo<hi){var m=(lo+hi)>>1;if(key(a[m])<x)lo=m+1;else hi=m;}return lo;}
var COLOR={request:'#3b6fd8',wait:'#b8b8b8',pending:'#f0a020',positive:'#2a9d4b',negative:'#d33',unanswered:'#d33',broken:'#8e24aa',error:'#d33'};

// ------------------------------------------------------------ events
var listeners={};
function on(k,f){(listeners[k]=listeners[k]||[]).push(f);}
function emit(k,a){(listeners[k]||[]).forEach(function(f){f(a);});}

// ------------------------------------------------------------ model
var M={lanes:D.lanes,laneOf:{},laneEx:[],ex:D.exchanges,byN:{},vByN:{},trOf:{},dur:Math.max(S.duration,0)};
function laneIndex(link){
  if(!(link in M.laneOf)){M.laneOf[link]=M.lanes.length;M.lanes.push({link:link,functional:false,exchanges:0,negatives:0,unanswered:0,violations:0,broken:0,frames:0,share:0,worstMs:null,worstExchange:0,timing:[]});}
  var k=M.laneOf[link];M.laneEx[k]=M.laneEx[k]||[];return k;
}
M.lanes.forEach(function(l,i){M.laneOf[l.link]=i;M.laneEx[i]=[];});
function laneLabel(l){return l.label||l.link;}
function p2Of(k){var t=M.lanes[k].timing;return t.length?t[t.length-1].p2/1000:0.05;}
M.ex.forEach(function(e,i){
  M.byN[e.n]=i;
  var end=e.request.end;e.answers.forEach(function(a){if(a.end>end)end=a.end;});
  e.t0=e.request.t;e.t1=end;
  e.lanes=[laneIndex(e.link)];
  if(e.functional)e.answers.forEach(function(a){var k=laneIndex(a.link);if(e.lanes.indexOf(k)<0)e.lanes.push(k);});
  if(e.outcome==='unanswered')e.t1=Math.max(e.t1,e.request.end+p2Of(e.lanes[0]));
  e.lanes.forEach(function(k){M.laneEx[k].push(i);});
});
M.maxDur=M.lanes.map(function(l,k){var m=0;(M.laneEx[k]||[]).forEach(function(i){var e=M.ex[i];if(e.t1-e.t0>m)m=e.t1-e.t0;});return m;});
D.violations.forEach(function(v){if(v.exchange)(M.vByN[v.exchange]=M.vByN[v.exchange]||[]).push(v);});
D.transfers.forEach(function(t,k){t.exchanges.forEach(function(n){M.trOf[n]=k;});});
M.broken=D.broken.map(function(b){return{t:b.t,lane:b.link in M.laneOf?M.laneOf[b.link]:-1,b:b};});

// ------------------------------------------------------------ state: filters, view, selection
var st={v0:0,v1:M.dur>0?M.dur:1,sel:-1,f:{lane:'',service:'',outcome:'',violation:''},q:'',open:{}};
M.match=new Uint8Array(M.ex.length).fill(1);M.matching=M.ex.length;
function searchText(e){
  if(e._s===undefined){var p=[e.service,e.link,e.request.hex,e.detail,e.outcome];
    e.answers.forEach(function(a){p.push(a.link,a.hex,a.nrc||'',a.detail||'');});e._s=p.join('\n').toLowerCase();}
  return e._s;
}
function searcher(q){
  q=q.trim().toLowerCase();if(!q)return null;
  var hex=/^([0-9a-f]{2}\s*)+$/.test(q)?spaced(q.replace(/\s+/g,'')):null;
  return function(e){var s=searchText(e);return s.indexOf(q)>=0||(hex!==null&&s.indexOf(hex)>=0);};
}
function refilter(){
  var f=st.f,lane=f.lane===''?-1:+f.lane,find=searcher(st.q),n=0;
  M.ex.forEach(function(e,i){
    var ok=(lane<0||e.lanes.indexOf(lane)>=0)&&(!f.service||e.service===f.service)&&(!f.outcome||e.outcome===f.outcome);
    if(ok&&f.violation){var vs=M.vByN[e.n]||[];ok=f.violation==='any'?vs.length>0:f.violation==='none'?vs.length===0:vs.some(function(v){return v.rule===f.violation;});}
    if(ok&&find)ok=find(e);
    M.match[i]=ok?1:0;n+=ok?1:0;
  });
  M.matching=n;emit('filter');
}
function setView(v0,v1){
  var full=M.dur>0?M.dur:1,min=1e-5,d=Math.max(min,Math.min(v1-v0,full*1.02));
  if(v0<-full*0.01)v0=-full*0.01;if(v0+d>full*1.01)v0=full*1.01-d;
  st.v0=v0;st.v1=v0+d;emit('view');
}
function zoom(f,at){if(at===undefined)at=(st.v0+st.v1)/2;setView(at-(at-st.v0)*f,at+(st.v1-at)*f);}
function pan(f){var d=(st.v1-st.v0)*f;setView(st.v0+d,st.v1+d);}
function showSpan(t0,t1){
  var d=st.v1-st.v0,len=t1-t0;
  if(len>d*0.9)setView(t0-len*0.15,t1+len*0.15);
  else if(t0<st.v0||t1>st.v1)setView((t0+t1)/2-d/2,(t0+t1)/2+d/2);
}
function select(i,from){st.sel=i;emit('select',{i:i,from:from});}

// ------------------------------------------------------------ summary
function summarySection(){
  var s=section('summary-section','Summary'),t=make('table');t.id='summary';
  var counts=[['frames',S.frames],['exchanges',S.exchanges],['duration',spanText(S.duration)],['requests',S.requests],['answers',S.answers],
    ['unanswered requests',S.unanswered],['broken messages',S.broken],['timing violations',S.violations],['error frames',S.errorFrames],
    ['frames on other identifiers (left out)',S.otherFrames],['lines not read',S.unread]];
  var texts=[['trace',S.trace],['P2 / P2* in force at the end',S.timing],['time to answer',S.timeToAnswer.replace(/^time to answer: /,'')]];
  var bad={'unanswered requests':1,'broken messages':1,'timing violations':1,'error frames':1},h=[];
  function cell(r,span){return '<td>'+esc(r[0])+'</td><td'+(bad[r[0]]&&r[1]>0?' class="bad"':'')+(span?' colspan="'+span+'"':'')+'>'+esc(r[1])+'</td>';}
  h.push('<tr>'+cell(texts[0],5)+'</tr>');
  for(var i=0;i<counts.length;i+=3)h.push('<tr>'+counts.slice(i,i+3).map(function(r){return cell(r);}).join('')+'</tr>');
  texts.slice(1).forEach(function(r){h.push('<tr>'+cell(r,5)+'</tr>');});
  t.innerHTML=h.join('');
  s.appendChild(t);return s;
}

// ------------------------------------------------------------ timeline
var LW=150,LH=26,TOP=16,AXIS=20,MAXLANES=200;
function laneText(l){return laneLabel(l)+(l.functional?' (functional)':'');}
function timelineSection(){
  var s=section('timeline-section','Timeline, one lane per ECU');
  var bar=make('div','toolbar',
    '<button id="zoom-in" title="zoom in (or the mouse wheel; drag over the lanes to choose a span)">+ zoom in</button>'+
    '<button id="zoom-out" title="zoom out">\u2212 zoom out</button><button id="zoom-all" title="the whole trace">whole trace</button>'+
    '<button id="pan-left" title="move left (or shift and the wheel)">\u25c0</button><button id="pan-right" title="move right">\u25b6</button>'+
    '<span id="view-span" class="muted"></span>');
  s.appendChild(bar);
  var ov=make('div','tl');ov.id='overview-box';var ovc=make('canvas');ovc.id='overview';ov.appendChild(ovc);
  var lanes=make('div','tl');lanes.id='timeline-lanes';var tc=make('canvas');tc.id='timeline';lanes.appendChild(tc);
  var sel=make('div');sel.id='selection';lanes.appendChild(sel);
  var ld=make('div','tl');ld.id='load-box';var lc=make('canvas');lc.id='load';ld.appendChild(lc);
  s.appendChild(ov);s.appendChild(lanes);s.appendChild(ld);
  s.appendChild(make('div','legend',
    '<span><i class="sw" style="background:#3b6fd8"></i>request</span><span><i class="sw" style="background:#b8b8b8"></i>waiting for the answer</span>'+
    '<span><i class="sw" style="background:#f0a020"></i>response pending</span><span><i class="sw" style="background:#2a9d4b"></i>positive answer</span>'+
    '<span><i class="sw" style="background:#d33"></i>negative answer / no answer</span><span><i class="sw" style="background:#eee;border:1px dashed #999"></i>bus idle</span>'+
    '<span style="color:#d33">\u25bc error frame</span><span style="color:#8e24aa">\u25c6 broken message</span><span style="color:#d33">\u25b2 timing violation</span>'));
  if(!S.timed)s.appendChild(make('p','muted','The trace has no time stamps: every frame is at 0 s, so the timeline has no time to show.'));
  var shown=M.lanes.length>MAXLANES?MAXLANES:M.lanes.length;
  if(shown<M.lanes.length)s.appendChild(make('p','muted',(M.lanes.length-shown)+' more lanes are not drawn: the ECU filter shows one of them.'));
  var dpr=window.devicePixelRatio||1,stamp=new Uint32Array(M.ex.length),pass=0,ovBase=null;
  // The label column as wide as the longest lane's label needs.
  var probe=document.createElement('canvas').getContext('2d');probe.font='11px monospace';
  LW=Math.max(120,Math.min(320,Math.ceil(Math.max.apply(null,[0].concat(M.lanes.slice(0,shown).map(function(l){return probe.measureText(laneText(l)).width;}))))+14));

  function laneRows(){var f=st.f.lane;if(f!==''){return [+f];}var r=[];for(var k=0;k<shown;k++)r.push(k);return r;}
  function width(){return Math.max(600,s.clientWidth||1000);}
  function fit(c,w,h){c.width=Math.round(w*dpr);c.height=Math.round(h*dpr);c.style.width=w+'px';c.style.height=h+'px';var g=c.getContext('2d');g.setTransform(dpr,0,0,dpr,0,0);return g;}
  function X(t,W){return LW+(t-st.v0)/(st.v1-st.v0)*(W-LW-8);}
  function T(x,W){return st.v0+(x-LW)/(W-LW-8)*(st.v1-st.v0);}
  function step(d,px){var raw=d/Math.max(1,px/110),p=Math.pow(10,Math.floor(Math.log10(raw))),m=raw/p;return (m<1.5?1:m<3.5?2:m<7.5?5:10)*p;}
  function label(t,stp){var dec=Math.max(0,Math.min(6,-Math.floor(Math.log10(stp)+1e-9)));return t.toFixed(dec)+' s';}

  function drawExchange(g,e,i,k,y,W){
    var lane=M.lanes[k],x=function(t){return X(t,W);},a,j,fin=null,x0,x1;
    var dim=!M.match[i];g.globalAlpha=dim?0.15:1;
    var own=k===e.lanes[0];
    var mine=e.functional?e.answers.filter(function(a){return a.link===lane.link;}):e.answers;
    if(!e.functional||own){
      x0=x(e.request.t);x1=x(e.request.end);
      g.fillStyle=COLOR.request;g.fillRect(x0,y+3,Math.max(2,x1-x0),LH-8);
      if(e.functional&&own){if(!mine.length&&!e.answers.length&&!e.suppressed){g.fillStyle=COLOR.unanswered;g.fillRect(x1,y+9,Math.max(4,x(e.t1)-x1),6);}return;}
    }
    for(j=0;j<mine.length;j++)if(mine[j].kind!=='pending'){fin=mine[j];break;}
    var wEnd=fin?fin.t:mine.length?mine[mine.length-1].end:(e.suppressed?e.request.end:e.request.end+p2Of(k));
    x0=x(e.request.end);x1=x(wEnd);
    g.fillStyle=fin||e.suppressed||mine.length?COLOR.wait:COLOR.unanswered;
    g.fillRect(x0,y+9,Math.max(1,x1-x0),6);
    for(j=0;j<mine.length;j++){a=mine[j];x0=x(a.t);x1=x(a.end);g.fillStyle=COLOR[a.kind]||COLOR.negative;g.fillRect(x0,y+3,Math.max(2,x1-x0),LH-8);}
    if(i===st.sel){g.globalAlpha=1;g.strokeStyle='#111';g.lineWidth=2;x0=x(e.t0);x1=x(e.t1);g.strokeRect(x0-2,y+1,Math.max(4,x1-x0+4),LH-4);}
  }

  function drawLanes(){
    var W=width(),rows=laneRows(),H=TOP+rows.length*LH+AXIS,g=fit(tc,W,H),drawn=0;pass++;
    g.clearRect(0,0,W,H);g.fillStyle='#fafafa';g.fillRect(0,0,W,H);
    g.save();g.beginPath();g.rect(LW,0,W-LW,H);g.clip();
    (S.idle||[]).forEach(function(p){if(p[1]<st.v0||p[0]>st.v1)return;var a=X(p[0],W),b=X(p[1],W);g.fillStyle='#ececec';g.fillRect(a,TOP,Math.max(1,b-a),rows.length*LH);});
    rows.forEach(function(k,r){
      var y=TOP+r*LH,list=M.laneEx[k]||[],from=lower(list,st.v0-M.maxDur[k],function(i){return M.ex[i].t0;});
      for(var q=from;q<list.length;q++){var i=list[q],e=M.ex[i];if(e.t0>st.v1)break;if(e.t1<st.v0)continue;
        drawExchange(g,e,i,k,y,W);if(stamp[i]!==pass){stamp[i]=pass;drawn++;}}
      g.globalAlpha=1;
    });
    g.globalAlpha=1;g.font='11px sans-serif';g.textAlign='center';
    var row={},marks=0;rows.forEach(function(k,r){row[k]=r;});
    D.errorFrames.forEach(function(t){if(t<st.v0||t>st.v1)return;g.fillStyle=COLOR.error;g.fillText('\u25bc',X(t,W),12);marks++;});
    M.broken.forEach(function(b){if(b.t<st.v0||b.t>st.v1||(b.lane>=0&&!(b.lane in row)))return;var y=b.lane>=0?TOP+row[b.lane]*LH+LH-4:12;g.fillStyle=COLOR.broken;g.fillText('\u25c6',X(b.t,W),y);marks++;});
    D.violations.forEach(function(v){if(v.t<st.v0||v.t>st.v1)return;var k=M.laneOf[v.link];if(!(k in row))return;g.fillStyle=COLOR.error;g.fillText('\u25b2',X(v.t,W),TOP+row[k]*LH+LH+1);marks++;});
    var stp=step(st.v1-st.v0,W-LW),t=Math.ceil(st.v0/stp)*stp;g.strokeStyle='#e2e2e2';g.fillStyle='#444';g.lineWidth=1;
    for(;t<=st.v1;t+=stp){var xx=Math.round(X(t,W))+0.5;g.beginPath();g.moveTo(xx,TOP);g.lineTo(xx,H-AXIS);g.stroke();if(xx>LW+14)g.fillText(label(t,stp),xx,H-6);}
    g.restore();
    g.textAlign='left';g.font='11px monospace';g.fillStyle='#fff';g.fillRect(0,0,LW,H);
    rows.forEach(function(k,r){var l=M.lanes[k],y=TOP+r*LH;g.fillStyle='#222';g.fillText(laneText(l),4,y+LH/2+4);
      g.strokeStyle='#e4e4e4';g.beginPath();g.moveTo(0,y+LH-0.5);g.lineTo(W,y+LH-0.5);g.stroke();});
    g.fillStyle='#777';g.fillText('marks',4,12);g.fillText('s from start',4,H-6);
    tc.setAttribute('data-start',st.v0.toFixed(6));tc.setAttribute('data-end',st.v1.toFixed(6));tc.setAttribute('data-drawn',drawn);tc.setAttribute('data-lanes',rows.length);tc.setAttribute('data-marks',marks);
    // Where the time axis lies, for whoever drives the page from outside.
    tc.setAttribute('data-left',LW);tc.setAttribute('data-right',W-8);tc.setAttribute('data-top',TOP);tc.setAttribute('data-lane-height',LH);
    document.getElementById('view-span').textContent='view '+sec(st.v0)+' to '+sec(st.v1)+' ('+spanText(st.v1-st.v0)+' of '+spanText(M.dur)+')';
  }

  function loadAt(W,g,y,h,whole){
    var L=D.load,bin=L.binMs/1000,v0=whole?0:st.v0,v1=whole?(M.dur||1):st.v1,xs=whole?XO:function(t){return X(t,W);};
    var from=Math.max(0,Math.floor(v0/bin)),to=Math.min(L.frames.length-1,Math.ceil(v1/bin)),peak=1,i,cols={};
    for(i=from;i<=to;i++){var c=Math.floor(xs(i*bin,W));cols[c]=Math.max(cols[c]||0,L.frames[i]);var w=Math.floor(xs((i+1)*bin,W));for(var cc=c+1;cc<w;cc++)cols[cc]=Math.max(cols[cc]||0,L.frames[i]);}
    for(i in cols)if(cols[i]>peak)peak=cols[i];
    g.fillStyle=whole?'#c9c9c9':'#7a8fb8';for(i in cols){var v=cols[i]/peak*h;g.fillRect(+i,y+h-v,1,v);}
    return peak/bin;
  }
  function drawLoad(){
    var W=width(),H=44,g=fit(lc,W,H);g.clearRect(0,0,W,H);g.fillStyle='#fafafa';g.fillRect(0,0,W,H);
    g.save();g.beginPath();g.rect(LW,0,W-LW,H);g.clip();var peak=loadAt(W,g,4,H-8,false);g.restore();
    g.fillStyle='#222';g.font='11px sans-serif';g.fillText('bus load',4,16);g.fillStyle='#777';g.fillText('peak '+Math.round(peak)+' frames/s',4,32);
    lc.setAttribute('data-peak',Math.round(peak));
  }
  function XO(t,W){return LW+t/(M.dur||1)*(W-LW-8);}
  function drawOverview(){
    var W=width(),H=50,g;
    if(!ovBase||ovBase.w!==W){
      ovBase={w:W,c:document.createElement('canvas')};g=fit(ovBase.c,W,H);g.fillStyle='#f3f4f6';g.fillRect(0,0,W,H);
      var n=Math.max(1,Math.min(M.lanes.length,shown)),rh=Math.max(1,Math.min(6,26/n));
      for(var k=0;k<n;k++){var last=-1,list=M.laneEx[k]||[];
        for(var q=0;q<list.length;q++){var e=M.ex[list[q]],a=XO(e.t0,W),b=XO(e.t1,W);if(Math.floor(b)===last&&e.outcome==='positive')continue;last=Math.floor(b);
          g.fillStyle=COLOR[e.outcome]||COLOR.wait;g.fillRect(a,4+k*rh,Math.max(1,b-a),Math.max(1,rh-0.5));}}
      loadAt(W,g,32,16,true);
      g.fillStyle=COLOR.error;D.errorFrames.forEach(function(t){g.fillRect(XO(t,W),0,1.5,H);});
      g.fillStyle=COLOR.broken;M.broken.forEach(function(b){g.fillRect(XO(b.t,W),0,1.5,H);});
      g.fillStyle='#555';g.font='11px sans-serif';g.fillText('whole trace',4,16);g.fillText('bus load',4,44);
    }
    g=fit(ovc,W,H);g.drawImage(ovBase.c,0,0,W,H);
    var a=XO(Math.max(0,st.v0),W),b=XO(Math.min(M.dur||1,st.v1),W);
    g.fillStyle='rgba(59,111,216,.16)';g.fillRect(a,0,Math.max(2,b-a),H);g.strokeStyle='#3b6fd8';g.lineWidth=1.5;g.strokeRect(a,0.75,Math.max(2,b-a),H-1.5);
    ovc.setAttribute('data-box',a.toFixed(1)+','+b.toFixed(1));
  }
  function draw(){drawOverview();drawLanes();drawLoad();}

  function hit(x,y){
    var W=width(),rows=laneRows(),r=Math.floor((y-TOP)/LH);if(r<0||r>=rows.length||x<LW)return -1;
    var k=rows[r],t=T(x,W),tol=4*(st.v1-st.v0)/(W-LW),list=M.laneEx[k]||[],best=-1,bd=1e99;
    for(var q=lower(list,t-tol-M.maxDur[k],function(i){return M.ex[i].t0;});q<list.length;q++){
      var i=list[q],e=M.ex[i];if(e.t0>t+tol)break;if(e.t1+tol<t)continue;
      var d=t<e.t0?e.t0-t:t>e.t1?t-e.t1:0;if(d<bd){bd=d;best=i;}}
    return best;
  }
  var tip=document.getElementById('tip'),drag=null;
  function describe(e){return '#'+e.n+' '+e.link+' '+e.request.hex+'  '+(e.service||'')+'\n'+e.outcome+(e.ms!==null?', '+ms(e.ms):'')+
    e.answers.map(function(a){return '\n'+(e.functional?a.link+': ':'')+a.hex+(a.nrc?' '+a.nrc:'');}).join('');}
  tc.addEventListener('mousedown',function(ev){if(ev.button!==0)return;var r=tc.getBoundingClientRect();drag={x:ev.clientX-r.left,y:ev.clientY-r.top,now:ev.clientX-r.left};ev.preventDefault();});
  window.addEventListener('mousemove',function(ev){
    var r=tc.getBoundingClientRect(),x=ev.clientX-r.left,y=ev.clientY-r.top;
    if(drag){drag.now=x;var a=Math.max(LW,Math.min(drag.x,x)),b=Math.min(width(),Math.max(drag.x,x));sel.style.display=b-a>3?'block':'none';sel.style.left=a+'px';sel.style.width=(b-a)+'px';tip.style.display='none';return;}
    if(ev.target!==tc){tip.style.display='none';return;}
    var i=hit(x,y);if(i<0){tip.style.display='none';return;}
    tip.textContent=describe(M.ex[i]);tip.style.display='block';tip.style.left=(ev.clientX+14)+'px';tip.style.top=(ev.clientY+14)+'px';
  });
  window.addEventListener('mouseup',function(){
    if(!drag)return;var d=drag,W=width();drag=null;sel.style.display='none';
    if(Math.abs(d.now-d.x)>4){var a=T(Math.max(LW,Math.min(d.x,d.now)),W),b=T(Math.max(d.x,d.now),W);setView(a,b);return;}
    var i=hit(d.x,d.y);if(i>=0)select(i,'timeline');
  });
  tc.addEventListener('wheel',function(ev){
    ev.preventDefault();var r=tc.getBoundingClientRect(),x=ev.clientX-r.left,W=width();
    if(ev.shiftKey||Math.abs(ev.deltaX)>Math.abs(ev.deltaY)){pan((ev.deltaX||ev.deltaY)/Math.max(200,W-LW));return;}
    zoom(Math.exp(ev.deltaY*0.0015),x>LW?T(x,W):undefined);
  },{passive:false});
  var ovDrag=null;
  ovc.addEventListener('mousedown',function(ev){
    var r=ovc.getBoundingClientRect(),W=width(),x=ev.clientX-r.left,t=(x-LW)/(W-LW-8)*(M.dur||1),d=st.v1-st.v0;
    if(t<st.v0||t>st.v1)setView(t-d/2,t+d/2);ovDrag={x:x,v0:st.v0};ev.preventDefault();
  });
  window.addEventListener('mousemove',function(ev){if(!ovDrag)return;var r=ovc.getBoundingClientRect(),W=width(),dt=(ev.clientX-r.left-ovDrag.x)/(W-LW-8)*(M.dur||1),d=st.v1-st.v0;setView(ovDrag.v0+dt,ovDrag.v0+dt+d);});
  window.addEventListener('mouseup',function(){ovDrag=null;});
  bar.querySelector('#zoom-in').onclick=function(){zoom(0.5);};
  bar.querySelector('#zoom-out').onclick=function(){zoom(2);};
  bar.querySelector('#zoom-all').onclick=function(){setView(0,M.dur>0?M.dur:1);};
  bar.querySelector('#pan-left').onclick=function(){pan(-0.5);};
  bar.querySelector('#pan-right').onclick=function(){pan(0.5);};
  on('view',draw);on('filter',drawLanes);
  on('select',function(a){var e=M.ex[a.i];if(a.from!=='timeline')showSpan(e.t0,e.t1);drawLanes();});
  window.addEventListener('resize',function(){ovBase=null;draw();});
  on('ready',draw);
  return s;
}

// ------------------------------------------------------------ ECUs
function timingText(t){
  var from={'default':'default','option':'option','session':'its session control answer'};
  var v='P2 '+t.p2+' ms, P2* '+t.p2star+' ms';
  var whence=t.p2From===t.p2starFrom?from[t.p2From]:'P2 '+from[t.p2From]+', P2* '+from[t.p2starFrom];
  return t.t===null?v+' ('+whence+')':'from <a class="goto" data-n="'+t.exchange+'">#'+t.exchange+'</a> at '+sec(t.t)+': '+v+' ('+whence+')';
}
function lanesSection(){
  var s=section('lanes-section','ECUs'),t=make('table');t.id='lanes';
  t.innerHTML='<tr><th>ECU</th><th>exchanges</th><th>negative answers</th><th>unanswered</th><th>worst time to answer</th><th>timing violations</th><th>broken messages</th><th>frames</th><th>bus share</th><th>P2 / P2* used</th></tr>'+
    M.lanes.map(function(l,k){
      return '<tr class="lane" data-lane="'+k+'"><td><a class="goto lane-filter" data-lane="'+k+'">'+esc(laneLabel(l))+'</a>'+(l.functional?' (functional)':'')+'</td><td class="num">'+l.exchanges+'</td><td class="num'+(l.negatives?' bad':'')+'">'+l.negatives+
        '</td><td class="num'+(l.unanswered?' bad':'')+'">'+l.unanswered+'</td><td class="num">'+(l.worstMs!==null?'<a class="goto" data-n="'+l.worstExchange+'">'+ms(l.worstMs)+' (#'+l.worstExchange+')</a>':'')+
        '</td><td class="num'+(l.violations?' bad':'')+'">'+l.violations+'</td><td class="num'+(l.broken?' bad':'')+'">'+l.broken+'</td><td class="num">'+l.frames+'</td><td class="num">'+(l.share*100).toFixed(1)+' %</td><td>'+
        (l.functional?'':l.timing.map(timingText).join('<br>'))+'</td></tr>';}).join('');
  t.addEventListener('click',function(ev){
    var a=ev.target.closest('a');if(!a)return;
    if(a.classList.contains('lane-filter')){emit('set-filter',{lane:a.getAttribute('data-lane')});return;}
    var n=+a.getAttribute('data-n');if(n in M.byN)select(M.byN[n],'link');
  });
  s.appendChild(make('p','muted','Bus share: the ECU\'s frames (its requests, answers and their flow control) among all frames of the trace. P2 / P2*: the limits its answers were held against, from the options, else its last positive session control answer, else the defaults.'));
  s.appendChild(t);return s;
}

// ------------------------------------------------------------ exchanges: filters, list, detail
var ROW=22;
function exchangesSection(){
  var s=section('exchanges-section','Exchanges');
  var services={},rules={};M.ex.forEach(function(e){services[e.service]=1;});D.violations.forEach(function(v){rules[v.rule]=1;});
  function options(list){return list.map(function(o){return '<option value="'+esc(o[0])+'">'+esc(o[1])+'</option>';}).join('');}
  var bar=make('div','toolbar',
    '<select id="filter-lane" title="ECU">'+options([['','all ECUs']].concat(M.lanes.map(function(l,k){return [String(k),laneLabel(l)];})))+'</select>'+
    '<select id="filter-service" title="service">'+options([['','all services']].concat(Object.keys(services).sort().map(function(x){return [x,x];})))+'</select>'+
    '<select id="filter-outcome" title="outcome">'+options([['','all outcomes'],['positive','positive'],['negative','negative'],['unanswered','unanswered'],['suppressed','suppressed']])+'</select>'+
    '<select id="filter-violation" title="timing violations">'+options([['','with or without violations'],['any','with a timing violation'],['none','without']].concat(Object.keys(rules).sort().map(function(r){return [r,'violating '+r];})))+'</select>'+
    '<input id="search" type="search" placeholder="search: bytes (22 F1 90), DID (F190), NRC (requestOutOfRange), service">'+
    '<span id="match-count" class="muted"></span>');
  s.appendChild(bar);
  var split=make('div','split'),pane=make('div');pane.id='exchange-pane';
  pane.appendChild(make('div','rows-head','<span>#</span><span>time</span><span>ECU</span><span>service</span><span>request</span><span>answer</span><span>outcome</span><span>time to answer</span><span>what it says</span>'));
  var list=make('div');list.id='exchange-list';var spacer=make('div');list.appendChild(spacer);pane.appendChild(list);
  var detail=make('div');detail.id='exchange-detail';detail.innerHTML='<p class="muted">Choose an exchange, in the list or on the timeline, to see its frames.</p>';
  split.appendChild(pane);split.appendChild(detail);s.appendChild(split);
  var items=[];
  function build(){
    items=[];var seen={},counts={};
    M.ex.forEach(function(e,i){var k=M.trOf[e.n];if(k!==undefined&&M.match[i])counts[k]=(counts[k]||0)+1;});
    M.ex.forEach(function(e,i){
      var k=M.trOf[e.n];
      if(k===undefined){if(M.match[i])items.push({x:i,d:0});return;}
      if(!seen[k]){seen[k]=1;if(counts[k])items.push({tr:k,c:counts[k]});}
      if(st.open[k]&&M.match[i])items.push({x:i,d:1});
    });
    spacer.style.height=(items.length*ROW)+'px';list.style.height=Math.min(440,Math.max(4,items.length)*ROW+2)+'px';
    list.setAttribute('data-rows',items.length);list.setAttribute('data-matching',M.matching);list.setAttribute('data-query',st.q);
    document.getElementById('match-count').textContent=M.matching+' of '+M.ex.length+' exchanges';
    render(true);
  }
  // The final answer; of a functional request the chosen ECU's, else how many answered.
  function answerText(e){
    var mine=e.answers,link=st.f.lane===''?null:M.lanes[+st.f.lane].link;
    if(e.functional&&link!==null)mine=mine.filter(function(a){return a.link===link;});
    var fin=mine.filter(function(a){return a.kind!=='pending';});
    if(e.functional&&link===null)return fin.length+' ECUs answered';
    return fin.length?fin[0].hex+(fin[0].nrc?' '+fin[0].nrc:''):mine.length?'response pending':'';}
  function transferText(t,c){var tr=D.transfers[t];
    return (st.open[t]?'\u25be ':'\u25b8 ')+tr.kind+' '+tr.link+': '+tr.bytes+' bytes in '+tr.blocks+' blocks, '+ms(tr.ms)+' = '+rate(tr.rate)+
      (tr.ratio!==null?', '+(tr.ratio*100).toFixed(1)+' % of the bus limit':'')+' ('+tr.exchanges.length+' exchanges'+(c<tr.exchanges.length?', '+c+' matching':'')+')';}
  function rowHtml(it,top){
    if(it.tr!==undefined)return '<div class="row transfer'+(st.open[it.tr]?' open':'')+'" data-transfer="'+it.tr+'" style="top:'+top+'px">'+esc(transferText(it.tr,it.c))+'</div>';
    var e=M.ex[it.x],cls='row exchange '+e.outcome+(it.d?' inner':'')+(it.x===st.sel?' selected':'');
    return '<div class="'+cls+'" data-n="'+e.n+'" style="top:'+top+'px"><span>'+e.n+'</span><span>'+e.t0.toFixed(6)+'</span><span>'+esc(e.link)+'</span><span>'+esc(e.service)+
      '</span><span class="hex">'+esc(e.request.hex)+'</span><span class="hex">'+esc(answerText(e))+'</span><span>'+esc(e.outcome)+(M.vByN[e.n]?' \u25b2':'')+'</span><span>'+ms(e.ms)+'</span><span>'+esc(e.detail)+'</span></div>';
  }
  var drawnFrom=-1,drawnTo=-1;
  function render(force){
    var from=Math.max(0,Math.floor(list.scrollTop/ROW)-10),to=Math.min(items.length,from+Math.ceil((list.clientHeight||440)/ROW)+20);
    if(!force&&from===drawnFrom&&to===drawnTo)return;drawnFrom=from;drawnTo=to;
    var h=[];for(var q=from;q<to;q++)h.push(rowHtml(items[q],q*ROW));
    while(list.lastChild!==spacer)list.removeChild(list.lastChild);
    list.insertAdjacentHTML('beforeend',h.join(''));
  }
  list.addEventListener('scroll',function(){render(false);});
  list.addEventListener('click',function(ev){
    var r=ev.target.closest('.row');if(!r)return;
    if(r.classList.contains('transfer')){var k=+r.getAttribute('data-transfer'),tr=D.transfers[k];st.open[k]=!st.open[k];build();showSpan(tr.t,tr.end);return;}
    select(M.byN[+r.getAttribute('data-n')],'list');
  });
  function reveal(i){
    var e=M.ex[i],k=M.trOf[e.n];if(k!==undefined&&!st.open[k]){st.open[k]=true;build();}
    for(var q=0;q<items.length;q++)if(items[q].x===i){var top=q*ROW;if(top<list.scrollTop||top>list.scrollTop+list.clientHeight-ROW)list.scrollTop=Math.max(0,top-list.clientHeight/2);break;}
  }
  function change(){st.f.lane=bar.querySelector('#filter-lane').value;st.f.service=bar.querySelector('#filter-service').value;
    st.f.outcome=bar.querySelector('#filter-outcome').value;st.f.violation=bar.querySelector('#filter-violation').value;st.q=bar.querySelector('#search').value;refilter();}
  ['#filter-lane','#filter-service','#filter-outcome','#filter-violation'].forEach(function(id){bar.querySelector(id).addEventListener('change',change);});
  var typing=null,box=bar.querySelector('#search');function typed(){clearTimeout(typing);typing=setTimeout(change,M.ex.length>20000?250:0);}
  box.addEventListener('input',typed);box.addEventListener('change',typed);
  on('set-filter',function(f){if(f.lane!==undefined)bar.querySelector('#filter-lane').value=f.lane;change();s.scrollIntoView();});
  on('filter',build);
  on('select',function(a){if(a.from!=='list')reveal(a.i);render(true);showDetail(detail,a.i);});
  on('ready',build);
  return s;
}

// A frame's bytes: the first 16, and all of them on a click.
function bytesCell(hex){
  if(hex.length<=32)return '<td class="bytes">'+spaced(hex)+'</td>';
  return '<td class="bytes more" title="all '+hex.length/2+' bytes on a click"><span class="short">'+spaced(hex.slice(0,32))+' \u2026</span><span class="all">'+spaced(hex)+'</span></td>';
}
function limitText(f){if(f.length<7)return '';return f[5]==='STmin'?'STmin \u2265 '+f[6].toFixed(3)+' ms':f[5]+' \u2264 '+f[6].toFixed(3)+' ms';}
function showDetail(el,i){
  var e=M.ex[i],vs=M.vByN[e.n]||[],k=M.trOf[e.n],h=[];
  h.push('<h3>#'+e.n+' '+esc(e.link)+' '+esc(e.service)+(e.functional?' (functional)':'')+'</h3><table class="detail-grid">');
  h.push('<tr><td>request</td><td class="mono">'+esc(e.request.hex)+'</td></tr><tr><td>at</td><td>'+sec(e.t0)+' (line '+e.request.line+')</td></tr>');
  e.answers.forEach(function(a){h.push('<tr><td>'+esc(a.kind)+(e.functional?' '+esc(a.link):'')+'</td><td class="mono">'+esc(a.hex)+(a.nrc?' <span class="nrc">'+esc(a.nrc)+'</span>':'')+
    (a.ms!==null?' <span class="nrc">after '+ms(a.ms)+'</span>':'')+(a.detail?'<br><span class="nrc">'+esc(a.detail)+'</span>':'')+'</td></tr>');});
  h.push('<tr><td>outcome</td><td>'+esc(e.outcome)+(e.ms!==null?', time to answer '+ms(e.ms):'')+'</td></tr>');
  if(e.detail)h.push('<tr><td>what it says</td><td>'+esc(e.detail)+'</td></tr>');
  if(k!==undefined){var tr=D.transfers[k];h.push('<tr><td>transfer</td><td>'+esc(tr.kind+' '+tr.link)+', exchange '+(tr.exchanges.indexOf(e.n)+1)+' of '+tr.exchanges.length+'</td></tr>');}
  vs.forEach(function(v){h.push('<tr><td class="bad">'+esc(v.rule)+'</td><td>'+esc(v.what)+(v.unit?': limit '+esc(v.limit+' '+v.unit)+', measured '+esc(v.measured.toFixed(3)+' '+v.unit):'')+' at '+sec(v.t)+'</td></tr>');});
  h.push('</table>');
  var fr=e.frames||[];
  h.push('<h3>Frames ('+fr.length+(e.framesNotListed?', and '+e.framesNotListed+' more not listed':'')+')</h3>');
  h.push('<table id="frames"><tr><th>time</th><th>identifier</th><th>kind</th><th>bytes</th><th>gap</th><th>checked against</th></tr>');
  fr.forEach(function(f){
    var t=e.t0+f[0]/1e6,late=vs.some(function(v){return Math.abs(v.t-t)<5e-7&&(f.length<7||v.rule===f[5]);});
    h.push('<tr class="frame'+(late?' late':'')+'"><td>'+t.toFixed(6)+'</td><td>'+esc(f[1])+'</td><td>'+esc(f[2])+'</td>'+bytesCell(f[3])+'<td>'+(f[4]===null?'':(f[4]/1000).toFixed(3)+' ms')+'</td><td>'+esc(limitText(f))+'</td></tr>');});
  h.push('</table>');
  el.innerHTML=h.join('');el.scrollTop=0;
  el.onclick=function(ev){var td=ev.target.closest('td.more');if(td)td.classList.toggle('open');};
}

// ------------------------------------------------------------ transfers
function plot(tr,i){
  var W=900,H=240,L=70,B=30,pts=tr.points;if(!pts.length)return '';
  var tmax=Math.max(pts[pts.length-1][0]-tr.t,1e-6),ymax=Math.max.apply(null,pts.map(function(p){return p[1];}).concat([tr.limit||0]))*1.1||1;
  var X=function(t){return L+(t-tr.t)/tmax*(W-L-10);},Y=function(v){return H-B-v/ymax*(H-B-10);};
  var o=['<h3>'+esc(tr.link+' '+tr.kind+': '+tr.bytes+' bytes in '+ms(tr.ms)+' = '+rate(tr.rate))+(tr.limit?esc(', bus limit '+rate(tr.limit)+' ('+(tr.rate/tr.limit*100).toFixed(1)+' %)'):'')+'</h3>',
    '<svg class="plot" id="plot-'+i+'" width="'+W+'" height="'+H+'" data-points="'+pts.length+'">'];
  for(var k=0;k<=4;k++){var v=ymax*k/4;o.push('<line x1="'+L+'" x2="'+W+'" y1="'+Y(v)+'" y2="'+Y(v)+'" stroke="#e4e4e4"/><text x="'+(L-4)+'" y="'+(Y(v)+4)+'" font-size="10" text-anchor="end">'+rate(v)+'</text>');}
  for(k=0;k<=5;k++){var t=tr.t+tmax*k/5;o.push('<text x="'+X(t)+'" y="'+(H-12)+'" font-size="10" text-anchor="'+(k===5?'end':'middle')+'">'+((t-tr.t)*1000).toFixed(0)+' ms</text>');}
  if(tr.limit)o.push('<line class="limit" x1="'+L+'" x2="'+W+'" y1="'+Y(tr.limit)+'" y2="'+Y(tr.limit)+'" stroke="#d33" stroke-dasharray="6,4"><title>bus limit '+rate(tr.limit)+'</title></line>');
  o.push('<polyline class="throughput" fill="none" stroke="#3b6fd8" stroke-width="1.5" points="'+pts.map(function(p){return X(p[0]).toFixed(1)+','+Y(p[1]).toFixed(1);}).join(' ')+'"/>');
  o.push('</svg>');return o.join('');
}
function transfersSection(){
  var s=section('transfers-section','Throughput of the transfers'),d=make('div');d.id='transfers';
  d.innerHTML=D.transfers.some(function(t){return t.points.length;})?D.transfers.map(plot).join(''):'<p>none</p>';
  s.appendChild(d);return s;
}

// ------------------------------------------------------------ violations and broken messages
function table(id,head,rows){
  var d=make('div');d.id=id;
  d.innerHTML=rows.length?'<table><tr>'+head.map(function(x){return '<th>'+esc(x)+'</th>';}).join('')+'</tr>'+rows.join('')+'</table>':'<p>none</p>';
  d.addEventListener('click',function(ev){var a=ev.target.closest('a.goto');if(!a)return;
    if(a.hasAttribute('data-n')){var n=+a.getAttribute('data-n');if(n in M.byN)select(M.byN[n],'link');}
    else{var t=+a.getAttribute('data-t'),w=st.v1-st.v0;setView(t-w/2,t+w/2);document.getElementById('timeline-section').scrollIntoView();}});
  return d;
}
function violationsSection(){
  var s=section('violations-section','Timing violations');
  s.appendChild(table('violations',['time','exchange','ECU','request','rule','limit','measured','what'],D.violations.map(function(v){
    return '<tr class="violation"><td>'+sec(v.t)+'</td><td>'+(v.exchange?'<a class="goto" data-n="'+v.exchange+'">#'+v.exchange+'</a>':'')+'</td><td>'+esc(v.link)+'</td><td class="mono">'+esc(v.request)+'</td><td>'+esc(v.rule)+'</td><td>'+(v.unit?esc(v.limit+' '+v.unit):'')+'</td><td class="bad">'+(v.unit?esc(v.measured.toFixed(3)+' '+v.unit):'')+'</td><td>'+esc(v.what)+'</td></tr>';})));
  return s;
}
function brokenSection(){
  var s=section('broken-section','Broken messages');
  s.appendChild(table('broken',['line','time','identifier','ECU','reason'],D.broken.map(function(b){
    return '<tr class="broken"><td>'+b.line+'</td><td><a class="goto" data-t="'+b.t+'">'+sec(b.t)+'</a></td><td>'+esc(b.id)+'</td><td>'+esc(b.link)+'</td><td>'+esc(b.reason)+'</td></tr>';})));
  return s;
}

// The verdicts of `oxeltool conform`, where the document has them
// (D.conformance): a row per case with its verdict, its clause, what it
// checks (and the cases it relies on), the finding with its steps and
// frames, the exchanges of the case and its time, which shows it on the
// timeline. Nothing for a trace's report.
function conformanceSection(){
  var C=D.conformance;if(!C)return null;
  var s=section('conformance-section','Conformance'),cls={'pass':'pass','fail':'fail','n/a':'na'};
  var p=make('p');p.id='conformance-summary';
  p.textContent=C.cases.length+' cases on '+C.bus+' ('+C.link+'): '+C.passed+' passed, '+C.failed+' failed, '+C.notApplicable+' not applicable, in '+C.seconds+' s';
  s.appendChild(p);
  s.appendChild(table('conformance',['verdict','case','clause','checks','finding','exchanges','time'],C.cases.map(function(c){
    var xs=M.ex.filter(function(e){return e.request.t>=c.t0&&e.request.t<=c.t1;});
    var ev=c.evidence.map(function(f){return (f.t-c.t0).toFixed(6)+' '+(f.dir==='T'?'->':'<-')+' '+f.id+' '+f.hex;});
    if(c.evidenceLeftOut)ev.splice(120,0,'... '+c.evidenceLeftOut+' frames ...');
    return '<tr class="case" id="case-'+esc(c.id)+'"><td class="verdict '+cls[c.verdict]+'">'+esc(c.verdict)+'</td><td>'+esc(c.id)+(c.timer?' (timer)':'')+
      '</td><td>'+esc(c.clause)+'</td><td>'+esc(c.checks)+(c.dependsOn.length?'<br><span class="muted">relies on '+esc(c.dependsOn.join(', '))+'</span>':'')+
      '</td><td>'+esc(c.reason)+'<details><summary>steps and '+c.evidence.length+' frames</summary><pre class="mono">'+esc(c.steps.join('\n'))+'\n\n'+esc(ev.join('\n'))+
      '</pre></details></td><td>'+xs.map(function(e){return '<a class="goto" data-n="'+e.n+'">#'+e.n+'</a>';}).join(' ')+
      '</td><td class="num"><a class="goto" data-t="'+((c.t0+c.t1)/2)+'">'+c.seconds+' s</a></td></tr>';})));
  return s;
}

// ------------------------------------------------------------ the page
function startText(){
  if(!S.timed)return 'The trace has no time stamps: times are 0 and lines are in their order.';
  var whole=Math.floor(S.start),us=Math.round((S.start-whole)*1e6);if(us>=1e6){whole++;us-=1e6;}
  var d=new Date(whole*1000).toISOString().replace('T',' ').replace(/\.\d+Z$/,'');
  return 'Trace start: '+d+'.'+String(us).padStart(6,'0')+' UTC ('+S.start.toFixed(6)+' s since 1970); every time below is in seconds from it.';
}
// Each section: a function of the model that returns its element, in page order.
var SECTIONS=[conformanceSection,summarySection,timelineSection,exchangesSection,lanesSection,transfersSection,violationsSection,brokenSection];
document.getElementById('source').textContent=S.trace+(S.bitrate?' at '+S.bitrate+' bit/s'+(S.dbitrate?', data phase '+S.dbitrate+' bit/s':''):'');
document.getElementById('start').textContent=startText();
var root=document.getElementById('report');
SECTIONS.forEach(function(f){var e=f(M);if(e)root.appendChild(e);});
emit('ready');
document.body.setAttribute('data-render-ms',Math.round(performance.now()));
document.body.setAttribute('data-rendered','yes');
})();
</script>
</body></html>
)HTML";

} // namespace oxeltool
